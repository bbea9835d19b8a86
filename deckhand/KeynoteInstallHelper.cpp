/*
 * Sorts version texts into three bands, below 6.0, from 6.5 on, and the gap between them, and
 * answers questions about program copies from that band. Running copies come from the workspace
 * and are filtered by bundle identifier before a check looks at them; installed copies arrive
 * through a search callback and are folded into one Status. Older copies must also carry the
 * extension at the application's own version, while newer ones are judged by version alone. The
 * functions are static and keep no state, so version texts are parsed anew on each call.
 */
#include "deckhand/KeynoteInstallHelper.h"

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVVersion.h"
#include "base/Bundle.h"
#include "deckhand/KeynoteCaptureConstants.h"

namespace keynote {

namespace {

using groundwork::BRVVersion;

// The version, or none (logged) when it is missing or does not read as one.
std::optional<BRVVersion> parsedVersion(const std::optional<std::string>& text) {
    auto version = BRVVersion::versionWithString(text);
    if (!version)
        groundwork::BRVLog("Keynote version '%s' is not a version; counted as unsupported",
                           text ? text->c_str() : "(none)");
    return version;
}

// Callers use only the sign: negative when `version` is below `text`, zero when equal. `text` must
// be a literal that reads as a version, since its parsed result is passed on without a check.
int compareTo(const BRVVersion& version, const char* text) {
    return version.compareTo(BRVVersion::versionWithString(std::string(text)));
}

}  // namespace

// The upper bound is exclusive: 5.3 passes, 6.0 does not.
bool KeynoteInstallHelper::isSupportedKeynoteVersionForLegacyPlugin(const std::optional<std::string>& version) {
    auto parsed = parsedVersion(version);
    return parsed && compareTo(*parsed, "6.0") < 0;
}

// The lower bound is inclusive: 6.5 passes, 6.4 does not.
bool KeynoteInstallHelper::isSupportedKeynoteVersionForNewPlugin(const std::optional<std::string>& version) {
    auto parsed = parsedVersion(version);
    return parsed && compareTo(*parsed, "6.5") >= 0;
}

// Accepts both bands, so 5.3 and 6.5 pass and 6.2 does not. The limits are repeated here instead
// of calling the two checks above, which would parse the text twice and log an unreadable one
// twice; a change to a limit must be made in both places.
bool KeynoteInstallHelper::isSupportedKeynoteVersion(const std::optional<std::string>& version) {
    auto parsed = parsedVersion(version);
    return parsed && (compareTo(*parsed, "6.0") < 0 || compareTo(*parsed, "6.5") >= 0);
}

// Returns one of the two given texts unchanged, never a rewritten form of the parsed version. Two
// nones give none.
std::optional<std::string> KeynoteInstallHelper::maxOfVersion(const std::optional<std::string>& a,
                                                              const std::optional<std::string>& b) {
    if (!a) return b;
    if (!b) return a;
    auto first = BRVVersion::versionWithString(a);
    auto second = BRVVersion::versionWithString(b);
    // Of two texts only one of which reads as a version, that one wins.
    if (!first) return second ? b : a;
    // Also reached when neither text reads as a version; `a` is returned then too.
    if (!second) return a;
    return first->compareTo(*second) >= 0 ? a : b;
}

bool KeynoteInstallHelper::isKeynotePluginInstalledToBundle(const brv::scripting::ApplicationBundle& bundle,
                                                            const std::optional<std::string>& ownPluginVersion) {
    // Two levels of optional: an outer none ends the check without a log line, while an inner
    // none, an extension without a version, is logged as "(none)" and then fails the comparison
    // below.
    auto installed = bundle.pluginVersion(keynotePluginName);
    if (!installed) return false;
    std::string installedText = installed->value_or("(none)");
    groundwork::BRVLog("Keynote %s has extension %s/%s version %s; own version %s", bundle.path.c_str(),
                       bundle.path.c_str(), keynotePluginName, installedText.c_str(),
                       ownPluginVersion.value_or("(none)").c_str());
    // Both values are tested before they are dereferenced, so a missing version on either side
    // gives false, even when both are missing. The texts must match exactly: 1.0 and 1.0.0 count
    // as different.
    return installed->has_value() && ownPluginVersion && **installed == *ownPluginVersion;
}

std::vector<brv::scripting::ApplicationBundle> KeynoteInstallHelper::fetchRunningKeynoteBundles(
    brv::scripting::Workspace& workspace) {
    std::vector<brv::scripting::ApplicationBundle> bundles;
    for (const auto& application : workspace.runningApplications())
        if (application.bundleIdentifier == keynoteBundleIdentifier && application.bundle)
            bundles.push_back(*application.bundle);
    return bundles;
}

// The loop goes on after a hit, so the version of each running copy is parsed and each unreadable
// one is logged.
bool KeynoteInstallHelper::isUnsupportedKeynoteRunning(brv::scripting::Workspace& workspace) {
    bool found = false;
    for (const auto& bundle : fetchRunningKeynoteBundles(workspace))
        if (!isSupportedKeynoteVersion(bundle.shortVersion)) found = true;
    return found;
}

bool KeynoteInstallHelper::isDisabledKeynoteRunning(brv::scripting::Workspace& workspace,
                                                    const std::optional<std::string>& ownPluginVersion) {
    bool found = false;
    // The extension is looked up only for copies below 6.0; a copy in the unsupported gap or from
    // 6.5 on never counts as disabled.
    for (const auto& bundle : fetchRunningKeynoteBundles(workspace))
        if (isSupportedKeynoteVersionForLegacyPlugin(bundle.shortVersion) &&
            !isKeynotePluginInstalledToBundle(bundle, ownPluginVersion))
            found = true;
    return found;
}

std::optional<std::vector<std::string>> KeynoteInstallHelper::conflictingKeynoteVersionsRunning(
    brv::scripting::Workspace& workspace) {
    std::vector<std::string> versions;
    // The dereference relies on the check before it, which is false for a missing version. Equal
    // versions are not merged: two running copies at 7.0 give two entries and so count as a
    // conflict.
    for (const auto& bundle : fetchRunningKeynoteBundles(workspace))
        if (isSupportedKeynoteVersionForNewPlugin(bundle.shortVersion)) versions.push_back(*bundle.shortVersion);
    if (versions.size() < 2) return std::nullopt;
    return versions;
}

// Each copy sets at most one flag, but the flags add up over the list. Copies at 5.3 without the
// extension, 6.2 and 7.0 set all three, with 7.0 as the newest version.
KeynoteInstallHelper::Status KeynoteInstallHelper::statusOfBundles(
    const std::vector<brv::scripting::ApplicationBundle>& bundles, const std::optional<std::string>& ownPluginVersion) {
    Status status;
    for (const auto& bundle : bundles) {
        groundwork::BRVLog("version keynote %s", bundle.shortVersion.value_or("(null)").c_str());
        // A copy with no version sets no flag; one whose text does not parse goes on and is
        // counted as unsupported below.
        if (!bundle.shortVersion) continue;
        bool newPath = isSupportedKeynoteVersionForNewPlugin(bundle.shortVersion);
        bool legacy = !newPath && isSupportedKeynoteVersionForLegacyPlugin(bundle.shortVersion);
        if (!newPath && !legacy) {
            status.unsupportedInstalled = true;
            continue;
        }
        if (legacy && !isKeynotePluginInstalledToBundle(bundle, ownPluginVersion)) {
            status.disabledInstalled = true;
            continue;
        }
        status.supportedAndEnabledInstalled = true;
        // newestVersion starts as none, so the first enabled copy is taken as it is and later ones
        // replace it only when greater.
        status.newestVersion = maxOfVersion(status.newestVersion, bundle.shortVersion);
    }
    return status;
}

void KeynoteInstallHelper::checkForKeynoteStatus(brv::scripting::InstalledApplications& installed,
                                                 brv::dispatch::Queue& queue,
                                                 const std::optional<std::string>& ownPluginVersion,
                                                 StatusSuccess success, StatusFailure failure) {
    // The callbacks and the version are captured by value, because the parameters are references
    // or locals that may be gone when the search answers. A search error is not passed on: the
    // caller gets a new error with the install query code and a localized text.
    installed.findBundles(
        keynoteBundleIdentifier, queue,
        [success, ownPluginVersion](const std::vector<brv::scripting::ApplicationBundle>& bundles) {
            success(statusOfBundles(bundles, ownPluginVersion));
        },
        [failure](const brv::Error&) {
            failure(brv::Error("Brivaro", keynoteInstallQueryFailedCode,
                               brv::Bundle::main().localizedString("Cannot detect Keynote installation"),
                               std::nullopt));
        });
}

}  // namespace keynote
