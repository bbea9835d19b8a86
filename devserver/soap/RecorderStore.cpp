/*
 * Holds folders, sessions, finalized manifests and deleted ids in memory, filled first from the
 * fixture and then by client calls. Public methods take one mutex for their work and return
 * copies, so callers keep no reference into the containers once the lock is released. Id lookups
 * are linear scans through sameId(), while numeric ids come from a single counter that folders and
 * sessions share. saveState() turns the whole store into JSON, and loadState() replaces the whole
 * store from it; the conversion helpers at the top are pairs that must agree on member names.
 */
#include "devserver/soap/RecorderStore.h"

#include <QJsonArray>
#include <QUuid>

#include <algorithm>

namespace devserver::soap {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
// A missing member or one that is not a string reads as "", so incomplete state loads with empty
// fields instead of failing.
std::string s(const QJsonValue& value) { return value.toString().toStdString(); }

QJsonObject toJson(const FieldMap& fields) {
    QJsonObject object;
    for (const auto& [key, value] : fields) object.insert(q(key), q(value));
    return object;
}

FieldMap fieldsFromJson(const QJsonObject& object) {
    FieldMap fields;
    for (auto it = object.begin(); it != object.end(); ++it) fields[it.key().toStdString()] = s(it.value());
    return fields;
}

// The member names here must match those in sessionFromJson(); a field added to only one of the
// two is lost over a save and load.
QJsonObject toJson(const SessionRecord& session) {
    QJsonArray streams;
    for (const auto& stream : session.streams) streams.append(toJson(stream));
    return {{"id", q(session.id)},
            {"numericId", session.numericId},
            {"name", q(session.name)},
            {"folderId", q(session.folderId)},
            {"userId", q(session.userId)},
            {"deliveryId", q(session.deliveryId)},
            {"isBroadcast", session.isBroadcast},
            {"isStarted", session.isStarted},
            {"isPackaged", session.isPackaged},
            {"listedWithoutDeliveries", session.listedWithoutDeliveries},
            {"streams", streams},
            {"clientInfo", toJson(session.clientInfo)},
            {"heartbeats", session.heartbeats},
            {"lastTimeOffset", session.lastTimeOffset}};
}

// Members absent from the object take zero, false or empty values, so state saved before a field
// existed still loads.
SessionRecord sessionFromJson(const QJsonObject& object) {
    SessionRecord session;
    session.id = s(object["id"]);
    session.numericId = object["numericId"].toInteger();
    session.name = s(object["name"]);
    session.folderId = s(object["folderId"]);
    session.userId = s(object["userId"]);
    session.deliveryId = s(object["deliveryId"]);
    session.isBroadcast = object["isBroadcast"].toBool();
    session.isStarted = object["isStarted"].toBool();
    session.isPackaged = object["isPackaged"].toBool();
    session.listedWithoutDeliveries = object["listedWithoutDeliveries"].toBool();
    for (const auto& stream : object["streams"].toArray()) session.streams.push_back(fieldsFromJson(stream.toObject()));
    session.clientInfo = fieldsFromJson(object["clientInfo"].toObject());
    session.heartbeats = object["heartbeats"].toInt();
    session.lastTimeOffset = object["lastTimeOffset"].toDouble();
    return session;
}

QJsonArray toJson(const std::set<std::string>& ids) {
    QJsonArray array;
    for (const auto& id : ids) array.append(q(id));
    return array;
}

std::set<std::string> idsFromJson(const QJsonArray& array) {
    std::set<std::string> ids;
    for (const auto& id : array) ids.insert(s(id));
    return ids;
}

// Ids are compared without regard to case: clients write GUIDs in upper
// case, the server in lower case.
bool sameId(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal gets no end for b and would read past a
    // shorter one. "AB-1" and "ab-1" match; "AB-1" and "AB-12" stop at the size test.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for negative values, which a plain
               // char can hold for bytes above 127.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string stableGuid(const std::string& name) {
    // Part of every derived id: changing this value changes all GUIDs made from names, and saved
    // state would no longer agree with them.
    static const QUuid kNamespace("{6f0d3c52-5b1e-4f43-9d0a-2c7e8b1a4d10}");
    // A version 5 UUID is a hash of namespace and name, so equal names give equal GUIDs. Qt puts
    // braces around the text unless told otherwise.
    return QUuid::createUuidV5(kNamespace, q(name)).toString(QUuid::WithoutBraces).toStdString();
}

std::string newGuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Takes no lock, since no other thread can reach the object while it is being constructed.
RecorderStore::RecorderStore(const Fixture& fixture) {
    // Folders draw their numbers before sessions do: with two folders and three sessions, the
    // folders get 1 and 2 and the sessions 3 to 5. Reordering the fixture therefore renumbers the
    // records.
    for (const auto& folder : fixture.folders) folders_.push_back({folder.id, nextNumericId(), folder.name, true});
    // The loader has checked the sessions' common members; the flags are this
    // group's own, read from the same objects in the same order.
    const QJsonArray raw = fixture.raw["sessions"].toArray();
    for (std::size_t i = 0; i < fixture.sessions.size(); ++i) {
        const auto& session = fixture.sessions[i];
        // The pairing is by index alone. An index past the end of the raw array gives an empty
        // object, and a missing flag reads as false.
        const QJsonObject flags = raw.at(qsizetype(i)).toObject();
        SessionRecord record;
        record.isStarted = flags["isStarted"].toBool();
        record.isBroadcast = flags["isBroadcast"].toBool();
        record.listedWithoutDeliveries = flags["listedWithoutDeliveries"].toBool();
        record.id = session.id;
        record.numericId = nextNumericId();
        record.name = session.name;
        record.folderId = session.folderId;
        // Derived from the session id, so the fixture need not list deliveries. The "delivery:"
        // prefix keeps the result apart from a GUID derived from the bare session id.
        record.deliveryId = stableGuid("delivery:" + session.id);
        sessions_.push_back(record);
    }
}

// Does not lock: the caller must already hold mutex_, as addFolder() and addSession() do, and
// locking here would deadlock them. The counter is raised before it is returned, so an empty store
// hands out 1 first.
long long RecorderStore::nextNumericId() { return ++lastNumericId_; }

std::vector<FolderRecord> RecorderStore::folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
}

std::optional<FolderRecord> RecorderStore::folder(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_)
        if (sameId(folder.id, id)) return folder;
    return std::nullopt;
}

std::vector<SessionRecord> RecorderStore::sessionsInFolder(const std::string& folderId) const {
    std::lock_guard lock(mutex_);
    // An unknown folder id gives the same empty list as a folder without sessions; callers that
    // must tell them apart ask folder() first. Matches keep the order in which sessions were
    // added.
    std::vector<SessionRecord> result;
    for (const auto& session : sessions_)
        if (sameId(session.folderId, folderId)) result.push_back(session);
    return result;
}

std::optional<SessionRecord> RecorderStore::session(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& session : sessions_)
        if (sameId(session.id, id)) return session;
    return std::nullopt;
}

FolderRecord RecorderStore::addFolder(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Names are not compared, so two calls with the same name make two folders with different ids.
    folders_.push_back({newGuid(), nextNumericId(), name, true});
    return folders_.back();
}

std::optional<SessionRecord> RecorderStore::addSession(const std::string& folderId, const std::string& name,
                                                       const std::string& userId, bool broadcast) {
    std::lock_guard lock(mutex_);
    const auto folder =
        std::find_if(folders_.begin(), folders_.end(), [&](const FolderRecord& f) { return sameId(f.id, folderId); });
    // The folder is looked up before any number is drawn, so a refused call leaves the store and
    // its counter unchanged.
    if (folder == folders_.end()) return std::nullopt;
    SessionRecord session;
    session.id = newGuid();
    session.numericId = nextNumericId();
    session.name = name;
    // Stores the folder's own spelling of its id, not the caller's, which may differ in case.
    session.folderId = folder->id;
    session.userId = userId;
    session.deliveryId = newGuid();
    session.isBroadcast = broadcast;
    sessions_.push_back(session);
    return session;
}

bool RecorderStore::updateSession(const std::string& id, const std::function<void(SessionRecord&)>& change) {
    std::lock_guard lock(mutex_);
    for (auto& session : sessions_)
        if (sameId(session.id, id)) {
            // Runs while the mutex is held, so the change is atomic for other threads. The
            // callback must not call this store, because std::mutex is not recursive, and must not
            // keep the reference, which a later insertion or deletion can invalidate.
            change(session);
            return true;
        }
    return false;
}

bool RecorderStore::deleteSessionIfEmpty(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                 [&](const SessionRecord& session) { return sameId(session.id, id); });
    // False covers both an unknown session and one that has been started.
    if (it == sessions_.end() || it->isStarted) return false;
    // A finalized manifest naming the session also counts as content, even when the started flag
    // is not set. The lock spans this check and the erase, so no manifest can be added in between.
    for (const auto& [recordingId, recording] : finalized_)
        if (sameId(recording.manifest.sessionId, id)) return false;
    sessions_.erase(it);
    return true;
}

void RecorderStore::deleteStreams(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    // Only notes the ids: sessions and manifests stay as they are, and unknown ids are accepted.
    // Repeating a call adds nothing, as the set drops duplicates.
    deletedStreams_.insert(ids.begin(), ids.end());
}

void RecorderStore::deleteEventTargets(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    deletedEventTargets_.insert(ids.begin(), ids.end());
}

void RecorderStore::addFinalized(FinalizedRecording recording) {
    std::lock_guard lock(mutex_);
    // Finalizing again (the client retries) replaces the earlier manifest.
    finalized_[recording.recordingId] = std::move(recording);
}

std::optional<FinalizedRecording> RecorderStore::finalized(const std::string& recordingId) const {
    std::lock_guard lock(mutex_);
    // Scans instead of calling find(), because the map orders its keys by exact spelling while
    // this lookup ignores case.
    for (const auto& [id, recording] : finalized_)
        if (sameId(id, recordingId)) return recording;
    return std::nullopt;
}

std::set<std::string> RecorderStore::deletedStreams() const {
    std::lock_guard lock(mutex_);
    return deletedStreams_;
}

std::set<std::string> RecorderStore::deletedEventTargets() const {
    std::lock_guard lock(mutex_);
    return deletedEventTargets_;
}

QJsonObject RecorderStore::saveState() const {
    // Held until the result is built, so the counter, the records and the deleted ids all come
    // from the same moment.
    std::lock_guard lock(mutex_);
    QJsonArray folders;
    for (const auto& folder : folders_)
        folders.append(QJsonObject{{"id", q(folder.id)},
                                   {"numericId", folder.numericId},
                                   {"name", q(folder.name)},
                                   {"isActive", folder.isActive}});
    QJsonArray sessions;
    for (const auto& session : sessions_) sessions.append(toJson(session));
    QJsonArray finalized;
    // Only the manifest's XML text is saved; its parsed form is rebuilt from that text on load.
    for (const auto& [id, recording] : finalized_)
        finalized.append(QJsonObject{
            {"recordingId", q(id)}, {"userName", q(recording.userName)}, {"manifest", q(recording.manifestXml)}});
    return {{"lastNumericId", lastNumericId_},
            {"folders", folders},
            {"sessions", sessions},
            {"finalized", finalized},
            {"deletedStreams", toJson(deletedStreams_)},
            {"deletedEventTargets", toJson(deletedEventTargets_)}};
}

void RecorderStore::loadState(const QJsonObject& state) {
    // Empty state means nothing was saved, so the fixture's records stay. Any other state replaces
    // them entirely, without merging.
    if (state.isEmpty()) return;
    std::lock_guard lock(mutex_);
    // Restored with the records so that new ones continue the numbering: after a saved value of 7,
    // the next record gets 8.
    lastNumericId_ = state["lastNumericId"].toInteger();
    folders_.clear();
    for (const auto& value : state["folders"].toArray()) {
        const QJsonObject object = value.toObject();
        // A folder saved without the flag counts as active, the same default as in FolderRecord.
        folders_.push_back(
            {s(object["id"]), object["numericId"].toInteger(), s(object["name"]), object["isActive"].toBool(true)});
    }
    sessions_.clear();
    for (const auto& value : state["sessions"].toArray()) sessions_.push_back(sessionFromJson(value.toObject()));
    finalized_.clear();
    for (const auto& value : state["finalized"].toArray()) {
        const QJsonObject object = value.toObject();
        FinalizedRecording recording;
        recording.recordingId = s(object["recordingId"]);
        recording.userName = s(object["userName"]);
        recording.manifestXml = s(object["manifest"]);
        // Only checked manifests were saved; one that no longer reads is dropped.
        auto manifest = RecordingManifest::parse(recording.manifestXml, nullptr);
        if (!manifest) continue;
        recording.manifest = std::move(*manifest);
        finalized_[recording.recordingId] = std::move(recording);
    }
    deletedStreams_ = idsFromJson(state["deletedStreams"].toArray());
    deletedEventTargets_ = idsFromJson(state["deletedEventTargets"].toArray());
}

}  // namespace devserver::soap
