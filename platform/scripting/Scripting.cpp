/*
 * Looks up a plug-in's version in a bundle's list; the first entry of that name wins.
 */
#include "scripting/Scripting.h"

namespace brv::scripting {

std::optional<std::optional<std::string>> ApplicationBundle::pluginVersion(const std::string& name) const {
    for (const auto& [plugin, version] : plugins)
        if (plugin == name) return version;
    return std::nullopt;
}

}  // namespace brv::scripting
