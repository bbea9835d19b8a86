#pragma once

// A devserver with its store and the upload API, for the daemon's tests that
// go over the network for real: one user, "ada", owns the one delivery.
// Header only, so that the test support library needs no devserver.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "devserver/core/DevServerHarness.h"

namespace brivarod::test {

inline const std::string kDevServerUser = "b4c31556-af5d-489b-abd4-965a9ab71862";
inline const std::string kDevServerSession = "ab77ad9b-aedb-4a38-ae39-afc7711dd360";
inline const std::string kDevServerDelivery = "5b1d6a52-3c1e-4c0f-9d5e-0e7f0a2b9c11";

// Writes the accounts fixture into `folder` and starts the server; the caller
// checks ok() before using it.
inline std::unique_ptr<devserver::DevServerHarness> startUploadDevServer(const std::filesystem::path& folder) {
    const std::string fixturePath = (folder / "fixture.json").string();
    std::ofstream(fixturePath) << R"({
  "users": [{"userId": ")" + kDevServerUser +
                                      R"(", "userName": "ada",
             "password": "correct horse battery", "displayName": "Ada Lindqvist"}],
  "folders": [], "sessions": [],
  "upload": {"deliveries": [{"id": ")" +
                                      kDevServerDelivery + R"(", "sessionId": ")" + kDevServerSession + R"(",
                             "ownerUserId": ")" +
                                      kDevServerUser + R"("}]}
})";
    devserver::HarnessOptions options;
    options.withStore = true;
    options.fixturePath = fixturePath;
    options.services = {devserver::makeUploadApiService};
    return std::make_unique<devserver::DevServerHarness>(options);
}

}  // namespace brivarod::test
