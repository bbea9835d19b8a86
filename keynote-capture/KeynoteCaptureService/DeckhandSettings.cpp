/*
 * Picks the folder for the service's working files: an absolute stored setting wins, and anything
 * else gives a default below the user's cache folder.
 */
#include "DeckhandSettings.h"

#include <cstdlib>

#include "base/Bundle.h"
#include "settings/UserDefaults.h"

namespace keynote {

std::string defaultKeynoteWorkingFolder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    // A relative or empty XDG_CACHE_HOME counts as unset, so the default stays absolute, as
    // keynoteWorkingFolder demands of the setting.
    std::string base = cache && cache[0] == '/' ? std::string(cache) : brv::homeDirectory() + "/.cache";
    return base + "/brivaro/Deckhand";
}

void registerDeckhandDefaults(brv::UserDefaults& defaults) {
    defaults.registerDefaults({{keynoteWorkingFolderKey, QString::fromStdString(defaultKeynoteWorkingFolder())}});
}

std::string keynoteWorkingFolder(const brv::UserDefaults& defaults) {
    auto folder = defaults.stringForKey(keynoteWorkingFolderKey);
    // Only an absolute folder: a relative one would follow the working directory.
    if (!folder || folder->empty() || folder->front() != '/') return defaultKeynoteWorkingFolder();
    return *folder;
}

}  // namespace keynote
