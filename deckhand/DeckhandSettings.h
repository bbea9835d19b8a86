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

// The bus name of the process that answers for the presentation programs:
// the setting "PresentationProgramsBusName", by default the stand-in's.
inline constexpr const char* presentationProgramsBusNameKey = "PresentationProgramsBusName";
// How long the service stays without clients and work before it ends: the
// setting "IdleExitSeconds" (whole seconds, at least 1), 30 by default.
inline constexpr const char* idleExitSecondsKey = "IdleExitSeconds";

void registerDeckhandDefaults(brv::UserDefaults& defaults);
std::string keynoteWorkingFolder(const brv::UserDefaults& defaults);
std::string defaultKeynoteWorkingFolder();
std::string presentationProgramsBusName(const brv::UserDefaults& defaults);
long long idleExitSeconds(const brv::UserDefaults& defaults);

}  // namespace keynote
