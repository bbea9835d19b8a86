// The recorder service's records: the fixture's folders and sessions plus
// what clients create through the service, and the manifests of finalized
// recordings. Thread-safe: handlers run on several server threads at once.
#pragma once

#include <QJsonObject>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devserver/Service.h"
#include "devserver/soap/RecordingManifest.h"

namespace devserver::soap {

using FieldMap = std::map<std::string, std::string>;

struct FolderRecord {
    std::string id;  // GUID text
    long long numericId = 0;
    std::string name;
    bool isActive = true;
};

struct SessionRecord {
    std::string id;  // GUID text
    long long numericId = 0;
    std::string name;
    std::string folderId;
    std::string userId;
    std::string deliveryId;  // the default delivery's GUID
    bool isBroadcast = false;
    bool isStarted = false;
    bool isPackaged = false;
    // The folder list (GetSessionGroups) leaves the session's deliveries out,
    // as a site does for a session whose delivery it has not settled on;
    // GetSessions still carries them.
    bool listedWithoutDeliveries = false;
    std::vector<FieldMap> streams;  // the StreamInfo records of the latest start or heartbeat
    FieldMap clientInfo;
    int heartbeats = 0;
    double lastTimeOffset = 0;
};

struct FinalizedRecording {
    std::string recordingId;
    std::string userName;
    std::string manifestXml;
    RecordingManifest manifest;
};

class RecorderStore {
public:
    explicit RecorderStore(const Fixture& fixture);

    std::vector<FolderRecord> folders() const;
    std::optional<FolderRecord> folder(const std::string& id) const;
    std::vector<SessionRecord> sessionsInFolder(const std::string& folderId) const;
    std::optional<SessionRecord> session(const std::string& id) const;

    FolderRecord addFolder(const std::string& name);
    std::optional<SessionRecord> addSession(const std::string& folderId, const std::string& name,
                                            const std::string& userId, bool broadcast);
    // Changes a session in place; false when there is no such session.
    bool updateSession(const std::string& id, const std::function<void(SessionRecord&)>& change);
    // Deletes a session that holds no recording; true when it was deleted.
    bool deleteSessionIfEmpty(const std::string& id);
    void deleteStreams(const std::vector<std::string>& ids);
    void deleteEventTargets(const std::vector<std::string>& ids);

    void addFinalized(FinalizedRecording recording);
    std::optional<FinalizedRecording> finalized(const std::string& recordingId) const;
    std::set<std::string> deletedStreams() const;
    std::set<std::string> deletedEventTargets() const;

    QJsonObject saveState() const;
    void loadState(const QJsonObject& state);

private:
    long long nextNumericId();

    mutable std::mutex mutex_;
    long long lastNumericId_ = 0;
    std::vector<FolderRecord> folders_;
    std::vector<SessionRecord> sessions_;
    std::map<std::string, FinalizedRecording> finalized_;
    std::set<std::string> deletedStreams_;
    std::set<std::string> deletedEventTargets_;
};

// A GUID that depends only on `name`, so that records made from the fixture
// keep their ids across restarts.
std::string stableGuid(const std::string& name);
std::string newGuid();

}  // namespace devserver::soap
