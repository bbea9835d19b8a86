/*
 * Registers the defaults of the settings and reads the settings back. Each reader checks the
 * stored value and falls back to the same default that was registered, so an unusable entry acts
 * like a missing one.
 */
#include "deckhand/DeckhandSettings.h"

#include "base/Bundle.h"
#include "base/ProcessEnvironment.h"
#include "scripting/ScriptingWire.h"
#include "settings/UserDefaults.h"

namespace keynote {

namespace {
constexpr long long kDefaultIdleExitSeconds = 30;
}  // namespace

std::string defaultKeynoteWorkingFolder() {
    auto cache = brv::ProcessEnvironment::value("XDG_CACHE_HOME");
    // An empty or relative XDG_CACHE_HOME is passed over, just like an unset one, and ~/.cache is
    // used.
    std::string base = cache && cache->starts_with('/') ? *cache : brv::homeDirectory() + "/.cache";
    return base + "/brivaro/Deckhand";
}

void registerDeckhandDefaults(brv::UserDefaults& defaults) {
    defaults.registerDefaults(
        {{keynoteWorkingFolderKey, QString::fromStdString(defaultKeynoteWorkingFolder())},
         {presentationProgramsBusNameKey, QString::fromStdString(brv::scripting::wire::defaultServiceName())},
         {idleExitSecondsKey, kDefaultIdleExitSeconds}});
}

std::string keynoteWorkingFolder(const brv::UserDefaults& defaults) {
    auto folder = defaults.stringForKey(keynoteWorkingFolderKey);
    // Only an absolute folder: a relative one would follow the working directory.
    if (!folder || folder->empty() || folder->front() != '/') return defaultKeynoteWorkingFolder();
    return *folder;
}

std::string presentationProgramsBusName(const brv::UserDefaults& defaults) {
    auto name = defaults.stringForKey(presentationProgramsBusNameKey);
    if (!name || name->empty()) return brv::scripting::wire::defaultServiceName();
    return *name;
}

long long idleExitSeconds(const brv::UserDefaults& defaults) {
    long long seconds = defaults.integerForKey(idleExitSecondsKey);
    // Zero and negative values give the default: 0 becomes 30, while 1 stays 1.
    return seconds >= 1 ? seconds : kDefaultIdleExitSeconds;
}

}  // namespace keynote
