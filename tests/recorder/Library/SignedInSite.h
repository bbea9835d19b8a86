// What the tests of the library against devserver's recorder service share:
// the site's first user signed in, and an application around the library that
// describes this machine in every manifest.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "devserver/core/DevServerHarness.h"
#include "http/CookieJar.h"
#include "recorder/Services/MachineInfo.h"
#include "tests/recorder/Library/FakeLibraryEnvironment.h"

namespace recorder::test {

// Signed in as the fixture's first user, as sign-in leaves the shared storage:
// the site's cookie in the jar. Call with ASSERT_NO_FATAL_FAILURE.
inline void signInAsFixtureUser(devserver::DevServerHarness& server, brv::http::CookieJar& jar) {
    const auto user = server.server().accounts().findUser("ada");
    ASSERT_TRUE(user);
    brv::http::Cookie cookie;
    cookie.name = ".ASPXAUTH";
    cookie.value = server.server().accounts().issueToken(*user);
    cookie.domain = "127.0.0.1";
    ASSERT_TRUE(jar.setCookie(cookie));
}

// Settings and recordings in `folder`, and the machine description the
// application puts into every manifest.
inline std::unique_ptr<FakeLibraryEnvironment> machineEnvironment(const std::filesystem::path& folder) {
    auto environment = std::make_unique<FakeLibraryEnvironment>(folder);
    environment->settings().setString("RecordingFolder", (folder / "Recordings").string());
    for (const auto& [key, value] : brivaro::MachineInfo::current().clientInfo())
        environment->clientInfoEntries.emplace_back(key, value.text() ? *value.text() : "");
    return environment;
}

}  // namespace recorder::test
