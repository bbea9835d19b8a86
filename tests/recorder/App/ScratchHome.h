/*
 * Gives a test its own home by changing the process's real environment variables, so code that
 * reads them looks inside the given root folder. The constructor saves the five old values, makes
 * the folders and points the variables at them; the destructor puts the old values back. Both go
 * through set(), which also has brv::ProcessEnvironment read the environment again after each
 * change.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ProcessEnvironment.h"

namespace brivaro::test {

// A home folder of the test's own: HOME, the XDG base folders and TMPDIR
// point into it while the object lives, and come back as they were after.
class ScratchHome {
public:
    explicit ScratchHome(const std::filesystem::path& root) : home(root / "home") {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "TMPDIR"}) {
            // The value is copied because a later setenv may invalidate getenv's pointer. nullopt
            // marks a variable that was unset, so it is unset again rather than left empty.
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::filesystem::create_directories(home / ".config");
        std::filesystem::create_directories(root / "tmp");
        set("HOME", home.string());
        set("XDG_CONFIG_HOME", (home / ".config").string());
        set("XDG_DATA_HOME", std::nullopt);
        set("XDG_STATE_HOME", std::nullopt);
        set("TMPDIR", (root / "tmp").string());
    }
    ~ScratchHome() {
        for (auto& [name, value] : saved_) set(name, value);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
        brv::ProcessEnvironment::read();
    }

    const std::filesystem::path home;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brivaro::test
