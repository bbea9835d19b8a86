/*
 * Names the calling thread after the label's last dotted part, cut to the 15 bytes Linux allows
 * besides the terminator.
 */
#include "base/ThreadName.h"

#include <pthread.h>

#include <string>

namespace brv {

void nameCurrentThread(std::string_view label) {
    const auto dot = label.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < label.size()) label.remove_prefix(dot + 1);
    const std::string name(label.substr(0, 15));
    if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace brv
