#pragma once

// The Preferences controller's world for a test: a home folder with a Videos
// folder, the desktop's own folder names and the settings in the test's own
// files, the real file-permissions helper running a script the test writes,
// alerts kept for the test to read, and the recording window, hot keys and
// shell counting what they are asked.

#include <gtest/gtest.h>

#include <QByteArray>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "dispatch/Dispatch.h"
#include "recorder/App/AppContext.h"
#include "recorder/App/AppEnvironment.h"
#include "recorder/Library/BRVFilePermissionsHelper.h"
#include "recorder/Recording/BRVRDefaults.h"
#include "recorder/Recording/BRVRVideoQualitySettings.h"
#include "settings/UserDefaults.h"
#include "tests/recorder/App/PreferencesTestDoubles.h"
#include "tests/support/FakeAlertPresenter.h"
#include "tests/support/TestFiles.h"

namespace brivaro::test {

// A flag as stored (or registered); nothing when the key holds none.
inline std::optional<bool> storedBool(const brv::UserDefaults& settings, const std::string& key) {
    if (!settings.objectForKey(key).isValid()) return std::nullopt;
    return settings.boolForKey(key);
}

class PreferencesTestSetup {
public:
    PreferencesTestSetup() {
        home = dir.path() / "home";
        videos = home / "Videos";
        defaultRoot = videos / "Brivaro Recordings";
        std::filesystem::create_directories(videos);
        std::filesystem::create_directories(dir.path() / "config");
        keepEnvironment("HOME", home.string());
        keepEnvironment("XDG_CONFIG_HOME", (dir.path() / "config").string());
        settings = std::make_unique<brv::UserDefaults>((dir.path() / "Brivaro.ini").string());
        // The engine's preset tables read the test's settings, not the user's.
        BRVRDefaults::setSharedUserDefaults(settings.get());
        BRVRDefaults::recreateSharedInstance();
        BRVRVideoQualitySettings::resetTablesForTesting();

        app::AppEnvironment::Options options;
        options.settingsPath = (dir.path() / "environment.ini").string();
        environment = std::make_unique<app::AppEnvironment>(options, clock);
        context = std::make_unique<app::AppContext>(
            app::AppContext{clock, *settings, *environment, nullptr, alerts, nullptr, nullptr, zipGroup, {}, {}});
        context->recordingWindow = &recordingWindow;
        context->hotkeys = &hotkeys;
        context->shell = &shell;
        writePermissionsScript(0);
        recorder::BRVFilePermissionsHelper::Configuration helperConfiguration;
        helperConfiguration.scriptPath = script().string();
        helperConfiguration.userShell = "/bin/sh";
        // No administrator prompt in a test: the run as root fails like a refused one.
        helperConfiguration.pkexecPath = (dir.path() / "no-pkexec").string();
        helperConfiguration.homePath = home.string();
        permissionsHelper = std::make_unique<recorder::BRVFilePermissionsHelper>(helperConfiguration);
    }

    ~PreferencesTestSetup() {
        permissionsHelper.reset();
        BRVRDefaults::setSharedUserDefaults(nullptr);
        BRVRVideoQualitySettings::resetTablesForTesting();
        for (const auto& [name, value] : kept_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    // The permissions script exits with `status`, after noting the folder it was given.
    void writePermissionsScript(int status) {
        std::ofstream out(script(), std::ios::trunc);
        out << "printf '%s\\n' \"$1\" >> '" << scriptLog().string() << "'\nexit " << status << "\n";
    }
    std::filesystem::path script() const { return dir.path() / "set_file_perms.sh"; }
    std::filesystem::path scriptLog() const { return dir.path() / "script-runs.txt"; }
    std::string scriptRuns() const { return brv::test::readFile(scriptLog()); }

    brv::test::TempDir dir{"brv-preferences"};
    std::filesystem::path home;
    std::filesystem::path videos;
    std::filesystem::path defaultRoot;
    brv::ManualClock clock;
    std::unique_ptr<brv::UserDefaults> settings;
    std::unique_ptr<app::AppEnvironment> environment;
    FakeAlertPresenter alerts;
    brv::dispatch::Group zipGroup;
    FakeRecordingWindow recordingWindow;
    CountingHotkeys hotkeys;
    RecordingShell shell;
    std::unique_ptr<app::AppContext> context;
    std::unique_ptr<recorder::BRVFilePermissionsHelper> permissionsHelper;

private:
    void keepEnvironment(const std::string& name, const std::string& value) {
        const char* before = std::getenv(name.c_str());
        kept_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

}  // namespace brivaro::test
