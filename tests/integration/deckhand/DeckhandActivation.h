#pragma once

// The real Deckhand in a home folder of the test's own: a private bus whose
// services folder lies there, and the files with which that bus starts the
// program on the first call to its name, pointed at the presentation
// programs' stand-in.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "deckhand/DeckhandBus.h"
#include "deckhand/DeckhandSettings.h"
#include "settings/UserDefaults.h"
#include "tests/support/PrivateBus.h"

namespace keynote::test {

// Makes the home's folders and starts its bus; an empty address means the
// daemon did not start.
inline std::unique_ptr<brv::test::PrivateBus> startPrivateBusIn(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "config" / "brivaro");
    std::filesystem::create_directories(home / "services");
    return std::make_unique<brv::test::PrivateBus>((home / "services").string());
}

// Deckhand's settings name the stand-in's bus name (and, if given, how long
// it stays idle); the bus starts the program with the test's folders in its
// environment.
inline void installDeckhand(const std::filesystem::path& home, const std::string& standinServiceName,
                            std::optional<long long> idleExitSeconds = std::nullopt) {
    brv::UserDefaults settings((home / "config" / "brivaro" / "Deckhand.ini").string());
    settings.setString(presentationProgramsBusNameKey, standinServiceName);
    if (idleExitSeconds) settings.setInteger(idleExitSecondsKey, *idleExitSeconds);
    settings.synchronize();
    std::ofstream(home / "services" / (bus::serviceName() + ".service"))
        << "[D-BUS Service]\nName=" << bus::serviceName() << "\nExec=/usr/bin/env HOME=" << home.string()
        << " XDG_CONFIG_HOME=" << (home / "config").string() << " XDG_CACHE_HOME=" << (home / "cache").string() << " "
        << DECKHAND_PATH << "\n";
}

}  // namespace keynote::test
