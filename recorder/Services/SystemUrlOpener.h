#pragma once

// Hands a web address to the user's default browser through xdg-open, which
// also goes through the desktop portal where one runs. The address is one
// argument of the program, never part of a command line a shell reads, and
// only http and https addresses leave the application: anything else a site
// or a setting could put here (file:, a scheme of another program) would run
// whatever handler the desktop has for it.

#include <string>

namespace brivaro {

class SystemUrlOpener {
public:
    // True when the browser was asked to open the address (xdg-open started);
    // false for an address that is not http or https, or when xdg-open could
    // not be started.
    static bool open(const std::string& url);
    static bool isOpenable(const std::string& url);
};

}  // namespace brivaro
