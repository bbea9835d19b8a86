#include "recorder/App/AppEnvironment.h"

#include "Groundwork/BRVLog.h"
#include "http/CookieJar.h"
#include "recorder/Library/FinalizeRecordingOperation.h"
#include "recorder/Library/Recording.h"
#include "recorder/Liftwell/Client/BRVNewLiftwellClient.h"
#include "recorder/Liftwell/Client/BRVOldLiftwellClient.h"
#include "recorder/Services/MachineInfo.h"
#include "recorder/Services/RecorderService.h"
#include "recorder/Services/SettingsKeys.h"

namespace brivaro::app {
namespace {

using groundwork::BRVLog;

recorder::BRVFilePermissionsHelper::Configuration permissionsFor(const std::string& scriptPath) {
    recorder::BRVFilePermissionsHelper::Configuration configuration;
    configuration.scriptPath =
        scriptPath.empty() ? recorder::BRVFilePermissionsHelper::defaultScriptPath() : scriptPath;
    return configuration;
}

}  // namespace

AppEnvironment::AppEnvironment(Options options, brv::Clock& clock)
    : options_(std::move(options)),
      clock_(clock),
      settings_(options_.settingsPath),
      permissionsHelper_(permissionsFor(options_.permissionsScriptPath)) {
    settings_.setString(settingkeys::kServer, options_.connection.server);
    if (!options_.recordingFolder.empty()) settings_.setString(settingkeys::kRecordingFolder, options_.recordingFolder);
    for (const auto& [key, value] : brivaro::MachineInfo::current().clientInfo())
        clientInfo_.emplace_back(key, value.text() ? *value.text() : "");
}

AppEnvironment::~AppEnvironment() = default;

std::unique_ptr<brivaro::RecorderService> AppEnvironment::service() const {
    brivaro::RecorderService::Options serviceOptions;
    serviceOptions.cookieJar = options_.connection.cookieJar;
    serviceOptions.caBundlePath = options_.connection.caBundlePath;
    serviceOptions.clock = &clock_;
    return std::make_unique<brivaro::RecorderService>(options_.connection.server, false, serviceOptions);
}

std::unique_ptr<recorder::BRVLiftwellClient> AppEnvironment::makeUploadClient(recorder::RecordingStore& store) {
    if (options_.newUploadApi) {
        recorder::BRVNewLiftwellClient::Options clientOptions;
        clientOptions.daemonPath = options_.daemonPath;
        return std::make_unique<recorder::BRVNewLiftwellClient>(store, *this, permissionsHelper_, clock_,
                                                                clientOptions);
    }
    recorder::BRVOldLiftwellClient::Options clientOptions;
    clientOptions.locatorDirectory = options_.liftwellLocatorDirectory;
    // The recording's folder is watched for what the daemon writes; half a
    // second keeps the status close to the daemon's.
    clientOptions.fileEventsLatency = 0.5;
    return std::make_unique<recorder::BRVOldLiftwellClient>(store, *this, permissionsHelper_, clock_, clientOptions);
}

std::optional<std::string> AppEnvironment::cookieValue(const std::string& url, const std::string& name) const {
    for (const auto& cookie : options_.connection.cookieJar->cookiesForUrl(url))
        if (cookie.name == name) return cookie.value;
    return std::nullopt;
}

std::shared_ptr<recorder::FinalizeRecordingOperationHandle> AppEnvironment::startFinalizeOperation(
    const recorder::FinalizeRecordingRequest& request, recorder::FinalizeRecordingOperationDelegate& delegate) {
    recorder::FinalizeRecordingOperation::Options operationOptions;
    operationOptions.service = [this](const std::string&) { return service(); };
    return recorder::FinalizeRecordingOperation::startOnQueue(request, delegate, queue_, clock_, operationOptions);
}

void AppEnvironment::showCriticalSheet(const std::string& title, const std::string& text, const std::string&) {
    BRVLog("Alert: %s %s", title.c_str(), text.c_str());
}

void AppEnvironment::showSheet(const std::string& title, const std::string& text, const std::string&) {
    BRVLog("Alert: %s %s", title.c_str(), text.c_str());
}

void AppEnvironment::showErrorAlert(const std::string& message, const std::string& informative) {
    BRVLog("Alert: %s %s", message.c_str(), informative.c_str());
}

void AppEnvironment::postFileUploadRestarted(recorder::Recording& recording) { recording.setIsRestarted(true); }

std::optional<std::string> AppEnvironment::dataReceiverEndpoint() const {
    return options_.login.runtimeConfig.DataReceiverEndpoint;
}

}  // namespace brivaro::app
