#pragma once

// Deckhand's settings, with their registered defaults.

#include <string>

namespace brv {
class UserDefaults;
}

namespace keynote {

// The folder the presentation program writes into for the service (exports,
// probe copies): the setting "KeynoteWorkingFolder", by default
// $XDG_CACHE_HOME/brivaro/Deckhand (~/.cache when the variable is unset).
inline constexpr const char* keynoteWorkingFolderKey = "KeynoteWorkingFolder";

void registerDeckhandDefaults(brv::UserDefaults& defaults);
std::string keynoteWorkingFolder(const brv::UserDefaults& defaults);
std::string defaultKeynoteWorkingFolder();

}  // namespace keynote
