#include "BRVNewLiftwellClient.h"

#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>

#include <filesystem>

#include "BRVAssert.h"
#include "BRVFilePermissionsHelper.h"
#include "BRVLocalized.h"
#include "BRVLog.h"
#include "BRVMachineLogger.h"
#include "FileUpload.h"
#include "LocalizedFormat.h"
#include "Protocol/LiftwellXPCProtocolProxy.h"
#include "Recording.h"
#include "RecordingLibraryEnvironment.h"
#include "RecordingManifest.h"
#include "RecordingStore.h"
#include "Stream.h"
#include "UploadClientServices.h"
#include "Utility.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "dispatch/MainThread.h"
#include "settings/UserDefaults.h"

namespace recorder {

namespace machine = ::brv::dispatch::machine;

using groundwork::BRVLog;
using groundwork::BRVLogError;
namespace fs = std::filesystem;

namespace {

constexpr double kPollInterval = 1.0;
constexpr double kReconnectDelay = 5.0;

struct ClientTexts {
    std::string missingToken;
    std::string missingDeliveryId;
    static const ClientTexts& shared() {
        static const ClientTexts texts{
            brv::Bundle::main().localizedString("Cannot find authorization token. User may not be logged in."),
            brv::Bundle::main().localizedString("Cannot find delivery ID for recording."),
        };
        return texts;
    }
};

using LinkKind = BRVNewLiftwellClient::LinkKind;
using LinkEventKind = BRVNewLiftwellClient::LinkEvent::Kind;

// The link's names, in one place.
constexpr auto kLinkNames =
    machine::names<LinkKind, 4, LinkEventKind, 5>("BRVNewLiftwellClient.LinkState",
                                                  {{LinkKind::connecting, "connecting"},
                                                   {LinkKind::connected, "connected"},
                                                   {LinkKind::disconnected, "disconnected"},
                                                   {LinkKind::invalidated, "invalidated"}},
                                                  {{LinkEventKind::connect, "connect"},
                                                   {LinkEventKind::versionAnswered, "versionAnswered"},
                                                   {LinkEventKind::versionFailed, "versionFailed"},
                                                   {LinkEventKind::lost, "lost"},
                                                   {LinkEventKind::invalidate, "invalidate"}});

std::string linkSubject(const std::string& serviceName) { return "[brivarod link, service: " + serviceName + "]"; }

std::string describe(const QVariantMap& map) {
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented).toStdString();
}

}  // namespace

std::string BRVNewLiftwellClient::installedDaemonPath() {
#ifdef BRV_INSTALLED_BRIVAROD
    return BRV_INSTALLED_BRIVAROD;
#else
    return "/usr/local/bin/brivarod";
#endif
}

BRVNewLiftwellClient::BRVNewLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                                           BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock)
    : BRVNewLiftwellClient(context, loginController, permissionsHelper, clock, Options()) {}

BRVNewLiftwellClient::BRVNewLiftwellClient(RecordingStore& context, UploadClientServices& loginController,
                                           BRVFilePermissionsHelper& permissionsHelper, brv::Clock& clock,
                                           Options options)
    : FinalizingLiftwellClient(context, loginController, permissionsHelper, clock, "BRVNewLiftwellClient"),
      bus_(options.bus),
      serviceName_(options.serviceName.empty() ? brivarod::liftwellServiceName() : options.serviceName),
      daemonPath_(options.daemonPath.empty() ? installedDaemonPath() : options.daemonPath) {
    followUnfinishedRecordings();

    // The bus tells when the daemon's name changes owner: it went away, or
    // another process took it. Either way this connection is over.
    watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromStdString(serviceName_), bus_,
                                                     QDBusServiceWatcher::WatchForOwnerChange);
    std::weak_ptr<bool> alive = alive_;
    QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, watcher_.get(),
                     [this, alive](const QString&, const QString&, const QString&) {
                         if (!alive.expired() && hasLocatedService()) postLinkEvent(LinkEventKind::lost, "interrupted");
                     });
    moveLink(LinkKind::connecting);
}

BRVNewLiftwellClient::~BRVNewLiftwellClient() = default;

// --- The link to the daemon ---

void BRVNewLiftwellClient::invalidate() { postLinkEvent(LinkEventKind::invalidate); }

void BRVNewLiftwellClient::postLinkEvent(LinkEventKind kind, std::string detail) {
    postLinkEvent(LinkEvent{kind, std::move(detail), connectionNumber_});
}

void BRVNewLiftwellClient::postLinkEvent(LinkEvent event) {
    postToClient([this, event = std::move(event)] { handleLinkEvent(event); });
}

void BRVNewLiftwellClient::handleLinkEvent(const LinkEvent& event) {
    BRV_CHECK_ON_MAIN_QUEUE();
    machine::logHandling(BRVMachineLogger{}, linkSubject(serviceName_), kLinkNames.name(event.kind));
    const bool current = event.connection == connectionNumber_;
    const bool live = link_ == LinkKind::connecting || link_ == LinkKind::connected;
    switch (event.kind) {
    case LinkEventKind::connect:
        if (link_ == LinkKind::disconnected) return moveLink(LinkKind::connecting);
        break;
    case LinkEventKind::versionAnswered:
        if (!current || link_ != LinkKind::connecting) break;
        BRVLog("Info: Connected to brivarod upload daemon version %s", event.detail.c_str());
        return moveLink(LinkKind::connected);
    case LinkEventKind::versionFailed:
        if (!current || !live) break;
        BRVLogError("Error for remote object proxy: %s", event.detail.c_str());
        BRVLog("XPC connection to brivarod was invalidated %s", serviceName_.c_str());
        return moveLink(LinkKind::disconnected);
    case LinkEventKind::lost:
        if (!current || !live) break;
        BRVLog("XPC connection to brivarod was %s %s", event.detail.c_str(), serviceName_.c_str());
        return moveLink(LinkKind::disconnected);
    case LinkEventKind::invalidate:
        BRVLog("XPC connection to brivarod was invalidated %s", proxy_ ? serviceName_.c_str() : "(null)");
        return moveLink(LinkKind::invalidated);
    }
    BRVLog("Ignoring event '%s' when in state '%s'", kLinkNames.name(event.kind), kLinkNames.name(link_));
}

void BRVNewLiftwellClient::moveLink(LinkKind to) {
    machine::changingState(reconnectTimer_, BRVMachineLogger{}, linkSubject(serviceName_), kLinkNames.name(link_),
                           kLinkNames.name(to));
    link_ = to;
    switch (link_) {
    case LinkKind::connecting: findService(); return;
    case LinkKind::connected: return;
    case LinkKind::disconnected:
        dropConnection();
        reconnectTimer_.start(clock_, brv::dispatch::mainQueue(), kReconnectDelay,
                              [this] { postLinkEvent(LinkEventKind::connect); });
        return;
    case LinkKind::invalidated: dropConnection(); return;
    }
}

void BRVNewLiftwellClient::findService() {
    proxy_ = std::make_unique<brivarod::LiftwellXPCProtocolProxy>(bus_, serviceName_);
    const uint64_t number = ++connectionNumber_;
    peerChecked_ = false;
    BRVLog("Info: Remote object proxy connected");
    std::weak_ptr<bool> alive = alive_;
    proxy_->versionAsync([this, alive, number](brivarod::XPCResult<std::string> result) {
        if (alive.expired()) return;
        if (result.ok()) {
            postLinkEvent(LinkEvent{LinkEventKind::versionAnswered, result.value(), number});
        } else {
            postLinkEvent(LinkEvent{LinkEventKind::versionFailed, result.error().description(), number});
        }
    });
    pollTimer_ = brv::dispatch::scheduleRepeating(clock_, brv::Clock::Seconds(kPollInterval),
                                                  brv::dispatch::mainQueue(), [this, alive] {
                                                      if (!alive.expired()) checkStatusForRecordings();
                                                  });
}

void BRVNewLiftwellClient::dropConnection() {
    proxy_.reset();
    ++connectionNumber_;
    pollTimer_.reset();
}

bool BRVNewLiftwellClient::daemonIsTrusted() {
    QDBusConnectionInterface* bus = bus_.interface();
    if (!bus) return false;
    QString name = QString::fromStdString(serviceName_);
    QDBusReply<uint> pid = bus->servicePid(name);
    QDBusReply<uint> uid = bus->serviceUid(name);
    if (!pid.isValid() || !uid.isValid()) {
        BRVLogError("Cannot tell which process owns %s", serviceName_.c_str());
        return false;
    }
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/" + std::to_string(pid.value()) + "/exe", ec);
    fs::path expected = fs::weakly_canonical(daemonPath_, ec);
    if (uid.value() != ::getuid() || program != expected) {
        BRVLogError("The owner of %s (process %u of user %u, %s) is not this user's %s", serviceName_.c_str(),
                    pid.value(), uid.value(), program.c_str(), expected.c_str());
        return false;
    }
    return true;
}

// --- Status ---

void BRVNewLiftwellClient::checkStatusForRecordings() {
    if (!proxy_) {
        BRVLog("No upload daemon has been discovered yet");
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    uint64_t number = connectionNumber_;
    proxy_->checkStatusAsync([this, alive, number](brivarod::XPCResult<QVariantMap> result) {
        if (alive.expired() || number != connectionNumber_) return;
        if (!result.ok()) {
            // No answer is no news: the daemon's going away reaches the
            // client through the bus, not through a missing status.
            BRVLog("Status request to brivarod failed: %s", result.error().description().c_str());
            return;
        }
        ++countCheckStatus_;
        const QVariantMap& status = result.value();
        if (countCheckStatus_ % 10 == 0 && !status.value("recordings").toList().isEmpty()) {
            BRVLog("Status:\n%s", describe(status).c_str());
        }
        updateRecordingsWithStatus(status);
    });
}

void BRVNewLiftwellClient::updateRecordingsWithStatus(const QVariantMap& status) {
    std::set<std::string> found;
    for (const QVariant& item : status.value("recordings").toList()) {
        QVariantMap entry = item.toMap();
        std::string guid = entry.value("guid").toString().toStdString();
        found.insert(guid);
        if (Recording* recording = followedRecording(guid)) updateRecording(recording, entry);
    }
    verifyRunningJobsExistForFoundJobIds(found);
}

void BRVNewLiftwellClient::updateRecording(Recording* recording, const QVariantMap& recordingStatus) {
    QString state = recordingStatus.value("state").toString();
    if (state == "uploading") {
        recording->setState(BRVRecordingStateUploading);
        recording->setFaultString(std::nullopt);
        context_.saveManagedObjects();
    } else if (state == "uploaded") {
        recording->setState(BRVRecordingStateUploaded);
        recording->setFaultString(std::nullopt);
        context_.saveManagedObjects();
        deleteJobWithID(recordingStatus.value("guid").toString().toStdString());
    } else if (state == "failed") {
        recording->setState(BRVRecordingStateFailed);
        recording->setFaultType(BRVRecordingFaultTypeUpload);
        recording->setFaultString(recordingStatus.contains("error")
                                      ? std::optional(recordingStatus.value("error").toString().toStdString())
                                      : std::nullopt);
        context_.saveManagedObjects();
    }
    QVariantList files = recordingStatus.value("files").toList();
    for (Stream* stream : recording->Streams()) {
        for (FileUpload* file : stream->Files()) {
            for (const QVariant& item : files) {
                QVariantMap fileStatus = item.toMap();
                if (file->localPath() != fileStatus.value("path").toString().toStdString()) continue;
                file->setIsUploaded(fileStatus.value("state").toString() == "uploaded");
                file->setBytesUploaded(fileStatus.value("bytesWritten").toString().toULongLong());
            }
        }
    }
    recording->updateUploadProgress();
}

void BRVNewLiftwellClient::verifyRunningJobsExistForFoundJobIds(const std::set<std::string>& foundIds) {
    std::vector<Recording*> again;
    for (auto& [guid, followed] : recordingMap_) {
        if (!foundIds.count(guid) && followed.recording->State() == BRVRecordingStateUploading) {
            again.push_back(followed.recording);
        }
    }
    for (Recording* recording : again) handleRecordingState(recording, nullptr, nullptr);
}

// --- Following the recordings ---

void BRVNewLiftwellClient::loggedInChanged() {
    RecordingLibraryEnvironment& environment = context_.environment();
    if (!environment.isLoggedIn()) return;
    auto server = environment.settings().stringForKey("Server");
    std::vector<Recording*> recordings;
    for (auto& [guid, followed] : recordingMap_) {
        if (!followed.recording->isDeleted()) recordings.push_back(followed.recording);
    }
    for (Recording* recording : recordings) {
        if (!recording->uploadEndpoint() && recording->Server() && recording->Server() == server) {
            recording->setUploadEndpoint(loginController_.server());
        }
    }
    for (Recording* recording : recordings) handleRecordingState(recording, nullptr, nullptr);
}

// --- Requests ---

void BRVNewLiftwellClient::handleRecordingState(Recording* recording, Callback completion, Callback failure) {
    std::string guid = recording->Guid().value_or("");
    if (recording->IsFinalized().value_or(false)) {
        follow(recording);
        if (recording->State() == BRVRecordingStateUploading && recording->uploadEndpoint()) {
            startJobForRecording(recording, std::move(completion), std::move(failure));
        } else {
            pauseJobForRecording(recording, std::move(completion), std::move(failure));
        }
        return;
    }
    if (recording->State() == BRVRecordingStateUploading && !isFinalizing(guid))
        startFinalize(recording, !recording->SessionID());
}

void BRVNewLiftwellClient::uploadRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRVLog("Upload recording using new daemon: %s", recording->Guid().value_or("(null)").c_str());
    std::error_code ec;
    auto folder = recording->LocalFolder();
    if (!folder || !fs::is_directory(*folder, ec)) {
        BRVLog("%s - Folder %s for Recording %s is not available.", __PRETTY_FUNCTION__,
               folder.value_or("(null)").c_str(), recording->Guid().value_or("(null)").c_str());
        failRecording(recording, BRVRecordingFaultTypeUpload, groundwork::BRVLocalizedUploadFileMissingErrorMessage);
        return;
    }
    if (!recording->canUpload()) return;
    recording->setState(BRVRecordingStateUploading);
    context_.saveManagedObjects();
    handleRecordingState(recording, std::move(completion), std::move(failure));
}

void BRVNewLiftwellClient::reuploadRecording(Recording* recording, Callback completion, Callback failure) {
    uploadRecording(recording, std::move(completion), std::move(failure));
}

void BRVNewLiftwellClient::pauseUploadForRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    recording->setState(BRVRecordingStatePaused);
    context_.saveManagedObjects();
    handleRecordingState(recording, std::move(completion), std::move(failure));
}

void BRVNewLiftwellClient::pauseJobForRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRV_ASSERT(recording->Guid(), "Recording must have an ID");
    if (!proxy_) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    proxy_->pauseUploadOfRecordingWithGuidAsync(*recording->Guid(), [](brivarod::XPCResult<brivarod::XPCNothing> r) {
        if (!r.ok()) BRVLog("Pause request to brivarod failed: %s", r.error().description().c_str());
    });
    post(completion);
}

void BRVNewLiftwellClient::getStateForRecording(Recording* recording, StateCompletion completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRV_ASSERT(recording->Guid(), "Recording must have an ID");
    BRV_ASSERT(completion, "Completion callback must be provided.");
    BRV_ASSERT(failure, "Failure callback must be provided.");
    if (!proxy_) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    std::string guid = *recording->Guid();
    proxy_->statusOfRecordingWithGuidAsync(
        guid, [guid, completion, failure](brivarod::XPCResult<std::optional<QVariantMap>> result) {
            if (!result.ok() || !result.value()) {
                failure();
                return;
            }
            const QVariantMap& entry = *result.value();
            BRVLog("Status for recording with guid:%s\n%s", guid.c_str(), describe(entry).c_str());
            QString state = entry.value("state").toString();
            int32_t jobState = state == "paused"      ? liftwell::kJobStatePaused
                               : state == "uploading" ? liftwell::kJobStateRunning
                               : state == "uploaded"  ? liftwell::kJobStateCompleted
                               : state == "failed"    ? liftwell::kJobStateErrored
                                                      : liftwell::kJobStateUnknown;
            completion(jobState);
        });
}

void BRVNewLiftwellClient::deleteJobWithID(const std::string& guid) {
    if (!proxy_) return;
    proxy_->deleteRecordingWithGuidAsync(guid, [](brivarod::XPCResult<brivarod::XPCNothing> r) {
        if (!r.ok()) BRVLog("Delete request to brivarod failed: %s", r.error().description().c_str());
    });
}

void BRVNewLiftwellClient::startJobForRecording(Recording* recording, Callback completion, Callback failure) {
    BRV_ASSERT(recording, "Recording required");
    BRV_ASSERT(recording->Guid(), "Recording must have an ID");
    if (!hasLocatedService()) {
        BRVLog("No upload daemon has been discovered yet");
        post(failure);
        return;
    }
    std::string server = loginController_.server();
    if (server.empty()) BRVLogError("Could not create url for locating authorization token");
    std::optional<std::string> token;
    if (!server.empty()) {
        std::string url = "https://" + server;
        BRVLog("Searching for authorization token for url: %s", url.c_str());
        token = loginController_.cookieValue(url, ".ASPXAUTH");
    }
    if (!token || token->empty()) {
        BRVLogError("Can't upload recording because you're not logged in");
        failRecording(recording, BRVRecordingFaultTypeUpload, ClientTexts::shared().missingToken);
        post(failure);
        return;
    }
    auto deliveryId = recording->DeliveryID();
    if (!deliveryId || deliveryId->empty()) {
        BRVLogError("Can't upload recording with no delivery id");
        failRecording(recording, BRVRecordingFaultTypeUpload, ClientTexts::shared().missingDeliveryId);
        post(failure);
        return;
    }
    std::vector<std::string> streamFilePaths;
    auto addFiles = [](Stream* stream, std::vector<std::string>& paths) {
        for (FileUpload* file : stream->Files()) paths.push_back(file->localPath().value_or(""));
    };
    if (Stream* primary = recording->PrimaryStream()) addFiles(primary, streamFilePaths);
    for (Stream* secondary : recording->SecondaryStreams()) addFiles(secondary, streamFilePaths);
    std::vector<std::string> eventStreamFilePaths;
    for (Stream* stream : recording->Streams()) {
        if (stream->Type() == "PowerPoint" && !stream->Files().empty()) addFiles(stream, eventStreamFilePaths);
    }
    // The daemon reads what it is given with the user's rights: only the
    // recording folder's own files go to it.
    std::string folder = (fs::path(recording->LocalFolder().value_or("")) / *recording->Guid()).string();
    for (const auto* list : {&streamFilePaths, &eventStreamFilePaths}) {
        for (const std::string& path : *list) {
            if (isOwnFileOfFolder(path, folder)) continue;
            BRVLogError("Refusing to upload %s: it is not a file of the recording folder %s", path.c_str(),
                        folder.c_str());
            failRecording(recording, BRVRecordingFaultTypeUpload,
                          "The file " + path + " is not inside the recording's folder and cannot be uploaded.");
            post(failure);
            return;
        }
    }

    std::weak_ptr<bool> alive = alive_;
    std::string guid = *recording->Guid();
    permissionsHelper_.setFilePermissionsForFolder(
        folder, false, true,
        [this, alive, guid, token = *token, streamFilePaths, eventStreamFilePaths, completion,
         failure](int32_t exitStatus) {
            if (alive.expired()) return;
            Recording* recording = followedRecording(guid);
            if (!recording) return;
            if (exitStatus != 0) {
                recording->setState(BRVRecordingStateFailed);
                recording->setFaultString(
                    groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedErrorMessage.str());
                context_.saveManagedObjects();
                loginController_.showCriticalSheet(
                    groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertTitle,
                    groundwork::BRVLocalizedLiftwellClientDirectoryPermissionsUpdateFailedAlertMessage,
                    groundwork::BRVLocalizedOKButtonTitle);
                return;
            }
            if (proxy_ && !peerChecked_) {
                if (!daemonIsTrusted()) {
                    postLinkEvent(LinkEventKind::lost, "invalidated");
                    post(failure);
                    return;
                }
                peerChecked_ = true;
            }
            if (proxy_) {
                proxy_->uploadRecordingWithGuidAsync(
                    guid, recording->SessionID().value_or(""), recording->DeliveryID().value_or(""),
                    recording->StartTime(), recording->EndTime(), recording->RecordingPath(), loginController_.server(),
                    token, streamFilePaths, eventStreamFilePaths, [guid](brivarod::XPCResult<brivarod::XPCNothing> r) {
                        if (!r.ok()) {
                            BRVLog("Upload request for %s to brivarod failed: %s", guid.c_str(),
                                   r.error().description().c_str());
                        }
                    });
            }
            post(completion);
        });
}

bool BRVNewLiftwellClient::manifestForNewUploadApi() const { return loginController_.shouldUseNewUploadApi(); }

void BRVNewLiftwellClient::handleRecordingState(Recording* recording) {
    handleRecordingState(recording, nullptr, nullptr);
}

}  // namespace recorder
