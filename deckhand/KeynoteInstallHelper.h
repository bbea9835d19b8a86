#pragma once

// The version rules of the presentation program and the checks built on them:
// which copies are installed, which run, whether a running older copy has our
// extension at our own version, whether several newer copies run at once.
// Versions below 6.0 are captured through the extension, versions from 6.5 on
// through Deckhand; the ones between are not supported. A version that is
// missing or does not read as a version counts as unsupported, and is logged.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "dispatch/Dispatch.h"
#include "scripting/Scripting.h"

namespace keynote {

// The extension's plug-in name inside a program copy.
inline constexpr const char* keynotePluginName = "BrivaroKeynoteExtensions";
// The error code of an installed-copies search that could not start.
inline constexpr long keynoteInstallQueryFailedCode = 99;

class KeynoteInstallHelper {
public:
    struct Status {
        bool supportedAndEnabledInstalled = false;
        bool unsupportedInstalled = false;
        bool disabledInstalled = false;
        // The newest supported and enabled version; none when there is none.
        std::optional<std::string> newestVersion;
        bool operator==(const Status&) const = default;
    };
    using StatusSuccess = std::function<void(const Status&)>;
    using StatusFailure = std::function<void(const brv::Error&)>;

    static bool isSupportedKeynoteVersion(const std::optional<std::string>& version);
    static bool isSupportedKeynoteVersionForLegacyPlugin(const std::optional<std::string>& version);
    static bool isSupportedKeynoteVersionForNewPlugin(const std::optional<std::string>& version);
    // The greater version; the other with one none; the first of two equal ones.
    static std::optional<std::string> maxOfVersion(const std::optional<std::string>& a,
                                                   const std::optional<std::string>& b);

    // Our extension is installed in the copy at exactly our own build
    // version (compared as texts). `ownPluginVersion` is the version of the
    // application's own copy of the extension; none when it has none.
    static bool isKeynotePluginInstalledToBundle(const brv::scripting::ApplicationBundle& bundle,
                                                 const std::optional<std::string>& ownPluginVersion);

    // Bundles of the running copies, in running order; copies whose bundle
    // cannot be opened are left out.
    static std::vector<brv::scripting::ApplicationBundle> fetchRunningKeynoteBundles(
        brv::scripting::Workspace& workspace);
    static bool isUnsupportedKeynoteRunning(brv::scripting::Workspace& workspace);
    static bool isDisabledKeynoteRunning(brv::scripting::Workspace& workspace,
                                         const std::optional<std::string>& ownPluginVersion);
    // The versions of the running new-path copies when two or more run.
    static std::optional<std::vector<std::string>> conflictingKeynoteVersionsRunning(
        brv::scripting::Workspace& workspace);

    // Looks for installed copies; exactly one of the two callbacks runs, on `queue`.
    static void checkForKeynoteStatus(brv::scripting::InstalledApplications& installed, brv::dispatch::Queue& queue,
                                      const std::optional<std::string>& ownPluginVersion, StatusSuccess success,
                                      StatusFailure failure);
    // The status of a list of installed copies.
    static Status statusOfBundles(const std::vector<brv::scripting::ApplicationBundle>& bundles,
                                  const std::optional<std::string>& ownPluginVersion);
};

}  // namespace keynote
