/*
 * Keeps one local recording's state and turns it into upload decisions, window texts and the
 * manifest XML. A new recording gets its Guid and folder and then goes through awake(), which
 * registers for login changes and queues follow-up work on the main queue. State() drives the
 * rest: it picks the status text, decides whether uploading is allowed and whether progress is
 * computed. Server data enters through setSession, setSessionName and updateWithSession, and
 * leaves through the display values and getXMLAndValidate. Queued blocks hold a raw this and test
 * alive_ first, so willTurnIntoFault must run before the object goes away.
 */
#include "recorder/Library/Recording.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "Groundwork/BRVAssert.h"
#include "Groundwork/BRVDateAdditions.h"
#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVStringAdditions.h"
#include "Groundwork/LocalizedFormat.h"
#include "dispatch/Dispatch.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/ManifestText.h"
#include "recorder/Library/RecordingLibraryEnvironment.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/RecordingTexts.h"
#include "recorder/Library/Segment.h"
#include "recorder/Library/Stream.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace recorder {

using groundwork::BRVLog;
using groundwork::BRVLogError;

namespace {
const char* const kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// The pointer refers into the optional passed in. When that is a temporary, it lasts until the end
// of the full expression, which is long enough for a log call but not for keeping the pointer.
const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

// The number is formatted here and the format's numeric placeholder is swapped for a string one,
// so that fillLocalizedFormat has just text to insert. For 50 the argument is "50.00" and
// "%1$1.2f" becomes "%1$@". The first occurrence is replaced; a format without it is passed on
// unchanged.
std::string formatUploadProgress(const std::string& format, float percent) {
    char number[64];
    std::snprintf(number, sizeof number, "%1.2f", static_cast<double>(percent));
    std::string placeholder = "%1$1.2f";
    std::string filled = format;
    if (auto at = filled.find(placeholder); at != std::string::npos) filled.replace(at, placeholder.size(), "%1$@");
    return groundwork::fillLocalizedFormat(filled, {number});
}
}  // namespace

// The manifest's decimal text: the shortest text that reads back as the number.
std::string decimalText(const std::optional<double>& value) {
    if (!value) return "";
    // The shortest form of a double needs far fewer than 64 characters, so the conversion cannot
    // run out of room.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, *value);
    // to_chars writes no terminating null, so the length has to come from result.ptr. For 0.5 the
    // result is "0.5".
    return std::string(buffer, result.ptr);
}

std::string utcMillisecondsText(const std::optional<Entity::Date>& date) {
    return date ? groundwork::descriptionInUTCMilliseconds(*date) : "";
}

// The names are the same string keys that the accessors in the class pass to stringValue,
// int32Value and the like, so spelling and case have to match on both sides: "uploadEndpoint" but
// "Server". Values held in plain members, such as upload progress, do not belong in this list.
const std::vector<AttributeDescription>& Recording::attributes() {
    using K = AttributeKind;
    static const std::vector<AttributeDescription> list{
        {"Guid", K::String},         {"State", K::Integer32},       {"FaultType", K::Integer32},
        {"FaultString", K::String},  {"LocalFolder", K::String},    {"SessionID", K::String},
        {"SessionName", K::String},  {"SessionGroupID", K::String}, {"SessionGroupName", K::String},
        {"Server", K::String},       {"uploadEndpoint", K::String}, {"StartTime", K::Date},
        {"EndTime", K::Date},        {"Length", K::String},         {"TimeOffset", K::Double},
        {"IsFinalized", K::Boolean}, {"ServerStatus", K::String},   {"isViewable", K::Boolean},
        {"isPackaged", K::Boolean},  {"ViewerUrl", K::String},      {"shareUrl", K::String},
        {"editUrl", K::String},
    };
    return list;
}

Recording::Recording(RecordingStore* store) : Entity(store) {}

// The store takes ownership through adopt, and the caller gets a non-owning pointer. The
// constructor is private, which is why the object is made with new instead of make_unique.
Recording* Recording::insertInManagedObjectContext(RecordingStore& store) {
    assertOnMainThread("Recording::insertInManagedObjectContext must be called on the main thread");
    Recording* recording = store.adopt(std::unique_ptr<Recording>(new Recording(&store)));
    recording->markChanged();
    recording->awakeFromInsert();
    return recording;
}

// Maps a changed key to the computed values that read it. "State" gives DetailedStatus,
// isUploading and RecordingLengthDisplay, while a key that no list contains gives an empty result.
// A display method that starts reading another attribute needs that attribute added to its list
// here.
std::vector<std::string> Recording::keysDerivedFrom(const std::string& key) const {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> dependencies{
        {"DetailedStatus",
         {"State", "uploadProgress", "FaultString", "ServerStatus", "ViewerUrl", "IsFinalized", "isRestarted", "Server",
          "isViewable", "preparing"}},
        {"isUploading", {"State", "uploadProgress", "FaultString"}},
        {"ViewerLink", {"ViewerUrl", "isViewable"}},
        {"ShareLink", {"shareUrl", "IsFinalized"}},
        {"editLink", {"editUrl", "isPackaged"}},
        {"canUpload", {"SessionID", "Server"}},
        {"folderDescription", {"SessionGroupName"}},
        {"RecordingLengthDisplay", {"Length", "State"}},
    };
    std::vector<std::string> derived;
    for (auto& [name, sources] : dependencies) {
        if (std::find(sources.begin(), sources.end(), key) != sources.end()) derived.push_back(name);
    }
    return derived;
}

void Recording::awakeFromInsert() {
    // The Guid has to be set before RecordingPath() is called, because the folder's name is taken
    // from it.
    setGuid(groundwork::stringWithUUID());
    std::error_code ec;
    // The error_code overload keeps a failed creation from throwing; the recording is still
    // inserted and the error is dropped.
    std::filesystem::create_directories(RecordingPath(), ec);
    awake();
}

void Recording::awake() {
    // The weak pointer does not keep the recording in existence. It lets the queued block find out
    // that willTurnIntoFault has run before it touches this.
    std::weak_ptr<bool> alive = alive_;
    brv::dispatch::mainQueue().async([this, alive] {
        // This tests whether isViewable has a value, not whether it is true, so a stored false is
        // also left alone. Just recordings without the value get one derived from ServerStatus,
        // where an absent status counts as false.
        if (alive.expired() || isViewable()) return;
        setIsViewable(ServerStatus() == "Completed");
        store()->saveManagedObjects();
    });
    loggedInToken_ = store()->environment().addLoggedInObserver([this] { loggedInChanged(); });
    // Progress lives in memory and starts at 0, so a recording loaded in the uploading state needs
    // it worked out again from its files.
    updateUploadProgress();
    if (State() == BRVRecordingStateStopped || State() == BRVRecordingStatePostProcessing) checkIfReadyToUpload();
}

void Recording::willTurnIntoFault() {
    // An empty alive_ means this has already run, which makes a second call do nothing.
    if (!alive_) return;
    BRVLog("Recording willTurnIntoFault");
    // alive_ is the sole owning pointer, so resetting it expires the weak copies held by blocks
    // still in the queue.
    alive_.reset();
    // The observer's callback captures a raw this, so it has to be removed before the recording is
    // destroyed. A token of 0 stands for no registration.
    if (loggedInToken_) store()->environment().removeLoggedInObserver(loggedInToken_);
    loggedInToken_ = 0;
}

void Recording::loggedInChanged() {
    // The status text also depends on the login state and the configured server, which are not
    // attributes of the recording. Their changes therefore have to be announced by hand.
    announce("DetailedStatus");
    RecordingLibraryEnvironment& environment = store()->environment();
    if (!environment.isLoggedIn()) return;
    // Server() is tested first because two absent values would compare equal. The endpoint is
    // replaced just when the recording belongs to the server in the settings, so recordings bound
    // to another server keep theirs.
    if (Server() && Server() == environment.settings().stringForKey(brivaro::settingkeys::kServer)) {
        setUploadEndpoint(environment.dataReceiverEndpoint());
    }
    if (State() == BRVRecordingStateUploading) {
        std::weak_ptr<bool> alive = alive_;
        // The upload is started from a later main queue block instead of inside the login
        // notification, and is dropped if the recording has gone by then.
        brv::dispatch::mainQueue().async([this, alive] {
            if (!alive.expired()) store()->environment().prepareAndUploadRecording(*this);
        });
    }
}

void Recording::addStreamsObject(Stream* stream) { stream->setRecording(this); }

// Moves the segment from its former recording, if it has one, so that it is in one list at a time.
// Adding it again to the same recording returns early and creates no duplicate. The segment is
// marked as changed, not the recording.
void Recording::addSegmentsObject(Segment* segment) {
    if (segment->recording_ == this) return;
    if (segment->recording_) {
        auto& list = segment->recording_->segments_;
        list.erase(std::remove(list.begin(), list.end(), segment), list.end());
    }
    segment->recording_ = this;
    segments_.push_back(segment);
    segment->markChanged();
}

// Goes into the manifest just when the new upload API is enabled, as "" when absent.
std::optional<std::string> Recording::DeliveryID() const { return deliveryID_; }

void Recording::setDeliveryID(const std::optional<std::string>& v) { deliveryID_ = v; }

std::optional<std::string> Recording::SessionDescription() const { return sessionDescription_; }

void Recording::setSessionDescription(const std::optional<std::string>& v) { sessionDescription_ = v; }

// Takes a fraction, not a percentage: DetailedStatus multiplies it by 100. Announcing the key
// matters because DetailedStatus is listed as derived from it.
void Recording::setUploadProgress(float v) {
    uploadProgress_ = v;
    announce("uploadProgress");
}

void Recording::setIsRestarted(bool v) {
    isRestarted_ = v;
    announce("isRestarted");
}

void Recording::setPreparing(bool v) {
    preparing_ = v;
    announce("preparing");
}

// Reading the path can write: an empty LocalFolder is filled from the settings and kept. After
// that, a change of the recordings folder setting no longer affects this recording. When the
// setting is missing too, "" is stored and the next call looks it up again.
std::string Recording::RecordingPath() {
    auto folder = LocalFolder();
    if (!folder || folder->empty()) {
        brv::UserDefaults& settings = store()->environment().settings();
        auto root = settings.stringForKey(brivaro::settingkeys::kRecordingFolder);
        BRVLog("Recording to: %s", orNull(root));
        setLocalFolder(root.value_or(""));
        folder = root.value_or("");
    }
    // With root "/Recordings" the result is "/Recordings/" followed by the Guid. Without a Guid it
    // is the root itself with a trailing separator.
    return (std::filesystem::path(*folder) / Guid().value_or("")).string();
}

void Recording::setSession(const SessionValues& session, const SessionGroupValues& sessionGroup,
                           const std::optional<std::string>& server, const std::optional<std::string>& uploadEndpoint) {
    BRVLog("Setting session name %s %s", orNull(session.longName), __func__);
    BRVLog("Setting sessionID %s", orNull(session.publicID));
    BRVLog("Session name was %s", orNull(SessionName()));
    BRVLog("Session id was %s", orNull(SessionID()));
    setSessionID(session.publicID);
    // The folder's ID comes from the session record, while its display name below comes from the
    // folder record, so the caller has to pass the folder that the session belongs to.
    setSessionGroupID(session.sessionGroupPublicID);
    setSessionName(session.longName);
    setSessionGroupName(sessionGroup.displayName);
    setUploadEndpoint(uploadEndpoint);
    setServer(server);
}

void Recording::setSessionName(const std::optional<std::string>& name,
                               const std::optional<SessionGroupValues>& sessionGroup,
                               const std::optional<std::string>& server,
                               const std::optional<std::string>& uploadEndpoint) {
    BRVLog("Setting session name %s %s", orNull(name), __func__);
    BRVLog("Setting sessionID nil");
    BRVLog("Session name was %s", orNull(SessionName()));
    BRVLog("Session id was %s", orNull(SessionID()));
    setSessionName(name);
    // A session that has yet to be created has no ID, so an ID left from an earlier binding must
    // not stay next to the new name.
    setSessionID(std::nullopt);
    // Without a folder the earlier folder ID and name are kept as well, so the recording can be
    // renamed without losing its destination.
    if (!sessionGroup) return;
    setSessionGroupID(sessionGroup->publicID);
    setSessionGroupName(sessionGroup->displayName);
    setServer(server);
    setUploadEndpoint(uploadEndpoint);
}

void Recording::updateWithSession(const SessionValues& session, const std::optional<DeliveryValues>& delivery) {
    setIsPackaged(session.isPackaged);
    setIsBroadcast(session.isBroadcast);
    if (delivery) {
        setServerStatus(delivery->Status);
        setViewerUrl(delivery->Url);
        setIsViewable(delivery->IsViewable);
        setShareUrl(delivery->ShareUrl);
        setEditUrl(delivery->EditUrl);
        setDeliveryID(delivery->PublicID);
    } else {
        // Without a delivery the status and links of an earlier one are cleared, which turns the
        // viewer, share and edit links into plain disabled titles.
        setServerStatus(std::nullopt);
        setViewerUrl(std::nullopt);
        setEditUrl(std::nullopt);
        setShareUrl(std::nullopt);
        // Stores an explicit false instead of no value, so the check in awake() treats it as known
        // and does not derive it again.
        setIsViewable(false);
    }
}

// Returns the first match in list order, or null when there is none; callers have to test for
// that.
Stream* Recording::PrimaryStream() const {
    for (Stream* stream : streams_) {
        if (stream->isPrimary()) return stream;
    }
    return nullptr;
}

bool Recording::setPrimaryStream(Stream* stream, brv::Error* error) {
    // The check comes before any change to the stream, so on failure the stream keeps its type and
    // recording.
    if (PrimaryStream()) {
        brv::assignError(error,
                         brv::Error("WrongAssumptionException", 0, "Primary stream already exists.", std::nullopt));
        return false;
    }
    stream->setType("Archival");
    // The link is made from the stream's side, as in addStreamsObject, instead of by appending to
    // streams_ here.
    stream->setRecording(this);
    return true;
}

std::vector<Stream*> Recording::SecondaryStreams() const {
    std::vector<Stream*> list;
    for (Stream* stream : streams_) {
        if (stream->isSecondary()) list.push_back(stream);
    }
    return list;
}

void Recording::addSecondayStream(Stream* stream, const std::string& tag) {
    stream->setTag(tag);
    stream->setType("Streaming");
    stream->setRecording(this);
}

// Selects by exclusion: a stream that is neither primary nor secondary is still returned unless
// its type is "PowerPoint".
std::vector<Stream*> Recording::videoStreams() const {
    std::vector<Stream*> list;
    for (Stream* stream : streams_) {
        if (stream->Type() != "PowerPoint") list.push_back(stream);
    }
    return list;
}

// Both the tag and the type have to match; a "PowerPoint" stream with another tag does not count.
// Without streams the answer is false.
bool Recording::hasAKeynoteStream() const {
    return std::any_of(streams_.begin(), streams_.end(),
                       [](Stream* s) { return s->Tag() == "KEY" && s->Type() == "PowerPoint"; });
}

std::string Recording::DetailedStatus() const {
    const RecordingTexts& texts = RecordingTexts::shared();
    RecordingLibraryEnvironment& environment = store()->environment();
    // An absent state is handled as 0.
    switch (State().value_or(0)) {
    case BRVRecordingStateStopped:
    case BRVRecordingStatePostProcessing: return texts.postProcessing;
    case BRVRecordingStateReadyToUpload: return preparing_ ? texts.preparing : texts.offline;
    case BRVRecordingStateUploading:
        // The order of these checks sets which text wins: an unfinished manifest hides a missing
        // endpoint, and both hide the restarted text. The percentage appears last, so a progress
        // of 0.5 is shown as 50.00.
        if (!IsFinalized().value_or(false)) return texts.sendingManifest;
        if (!uploadEndpoint()) return groundwork::fillLocalizedFormat(texts.needsSignIn, {Server().value_or("")});
        if (isRestarted_) return texts.restarted;
        return formatUploadProgress(texts.uploading, uploadProgress_ * 100.0F);
    case BRVRecordingStatePaused: return texts.paused;
    case BRVRecordingStateUploaded:
        if (isViewable().value_or(false)) return texts.completed;
        // The server's status is appended just while the user is logged in to the server this
        // recording was sent to. Otherwise the plain uploaded text is shown.
        if (ServerStatus() && environment.isLoggedIn() && Server() &&
            environment.settings().stringForKey(brivaro::settingkeys::kServer) == Server()) {
            return texts.uploaded + " - " + *ServerStatus();
        }
        return texts.uploaded;
    case BRVRecordingStateFailed: {
        // An empty fault text is treated like an absent one, so the status column does not go
        // blank for a failed recording.
        auto fault = FaultString();
        return fault && !fault->empty() ? *fault : texts.errorWithoutText;
    }
    default: return "";
    }
}

std::string Recording::RecordingLengthDisplay() const {
    const RecordingTexts& texts = RecordingTexts::shared();
    const std::string& format = State() == BRVRecordingStateRecording ? texts.lengthWhileRecording
                                : State() == BRVRecordingStatePaused  ? texts.lengthWhilePaused
                                                                      : texts.lengthWhenStopped;
    return groundwork::fillLocalizedFormat(format, {Length().value_or("")});
}

// Lists the primary stream first, then the secondary ones, then the rest, whatever order they were
// added in. If a secondary "Camera", a "PPT" and a primary "Screen" were added in that order, the
// result is "Screen, Camera, PowerPoint". Streams without a description are skipped, and if none
// is left the "none" text is returned.
std::string Recording::ContentDescription() const {
    std::vector<std::string> captured;
    std::vector<std::string> others;
    for (Stream* stream : streams_) {
        auto description = stream->Description();
        if (!description) continue;
        if (stream->isPrimary()) {
            captured.insert(captured.begin(), *description);
        } else if (stream->isSecondary()) {
            captured.push_back(*description);
        } else {
            others.push_back(*description == "PPT" ? "PowerPoint" : *description);
        }
    }
    captured.insert(captured.end(), others.begin(), others.end());
    if (captured.empty()) return RecordingTexts::shared().none;
    std::string joined;
    for (auto& description : captured) {
        if (!joined.empty()) joined += "/";
        joined += description;
    }
    // Joined as path components and then shown with commas, so a "/" inside a
    // description turns into a comma as well.
    std::string result;
    for (char c : joined) result += c == '/' ? std::string(", ") : std::string(1, c);
    return result;
}

FolderDescription Recording::folderDescription() const {
    auto name = SessionGroupName();
    if (name && !name->empty()) return {*name, false};
    return {RecordingTexts::shared().offline, true};
}

// A link needs both the flag and a URL. When either is missing the URL is dropped from the result,
// so a disabled link never carries an address. The title must not be empty.
LinkText Recording::linkForUrl(const std::optional<std::string>& url, const std::string& title, bool enabled) {
    BRV_ASSERT(!title.empty(), "Title is required");
    if (enabled && url) return {title, url, true};
    return {title, std::nullopt, false};
}

LinkText Recording::ViewerLink() const {
    // An absent flag counts as false, so the link stays disabled until the server has reported the
    // recording as viewable.
    return linkForUrl(ViewerUrl(), RecordingTexts::shared().viewerLinkTitle, isViewable().value_or(false));
}

LinkText Recording::ShareLink() const {
    return linkForUrl(shareUrl(), RecordingTexts::shared().shareLinkTitle, IsFinalized().value_or(false));
}

LinkText Recording::editLink() const {
    return linkForUrl(editUrl(), RecordingTexts::shared().editLinkTitle, isPackaged().value_or(false));
}

// Needs a folder and a server, then a suitable state. SessionID is not looked at, so a recording
// named with setSessionName, whose session does not exist yet, can qualify.
bool Recording::canUpload() const {
    BRVLog("canUpload? sessionGroupID=%s, server=%s, state=%d", orNull(SessionGroupID()), orNull(Server()),
           State().value_or(0));
    if (!SessionGroupID() || !Server()) return false;
    switch (State().value_or(0)) {
    case BRVRecordingStateStopped:
    case BRVRecordingStatePostProcessing:
    case BRVRecordingStateReadyToUpload:
    case BRVRecordingStateUploading:
    case BRVRecordingStatePaused: return true;
    // A failed recording may be tried again unless its fault rules that out. An absent FaultType
    // differs from that value and so allows the upload.
    case BRVRecordingStateFailed: return FaultType() != BRVRecordingFaultTypeNoUpload;
    default: return false;
    }
}

// A recording without streams counts as uploaded, because all_of is true for an empty list.
bool Recording::isUploaded() const {
    return std::all_of(streams_.begin(), streams_.end(), [](Stream* s) { return s->isUploaded(); });
}

void Recording::checkIfReadyToUpload() {
    if (State() != BRVRecordingStateStopped && State() != BRVRecordingStateFailed) return;
    std::weak_ptr<bool> alive = alive_;
    // The setting and canUpload() are read when the block runs, not at the call, so changes made
    // in the same main queue turn are taken into account.
    brv::dispatch::mainQueue().async([this, alive] {
        if (alive.expired()) return;
        RecordingLibraryEnvironment& environment = store()->environment();
        if (environment.settings().boolForKey(brivaro::settingkeys::kAutoUpload) && canUpload()) {
            // The upload starts in a further block, so the recording may be gone by then and alive
            // has to be tested again.
            brv::dispatch::mainQueue().async([this, alive] {
                if (!alive.expired()) store()->environment().prepareAndUploadRecording(*this);
            });
        } else {
            setState(BRVRecordingStateReadyToUpload);
        }
    });
}

// Progress is weighted by bytes over the files of all streams, not averaged per file. With 200 of
// 300 bytes sent for one file and 0 of 100 for another, it is 200 / 400 = 0.5. In other states the
// last value stays as it is.
void Recording::updateUploadProgress() {
    if (State() != BRVRecordingStateUploading) return;
    float total = 0.0F;
    float uploaded = 0.0F;
    for (Stream* stream : streams_) {
        for (FileUpload* file : stream->Files()) {
            // Called before totalSize() is read below, so keep this order.
            file->readFileSize();
            total += static_cast<float>(file->totalSize());
            uploaded += static_cast<float>(file->bytesUploaded());
        }
    }
    // A zero total, from no streams, no files or empty files, gives 0 instead of a division by
    // zero.
    setUploadProgress(streams_.empty() || total == 0.0F ? 0.0F : uploaded / total);
}

// Builds the manifest from the current attributes. Absent texts are written as empty elements, so
// the element is still present. The validate flag is not used here itself but handed on to the
// streams, whose nodes are added in the groups below.
brv::xml::XMLElement Recording::getXMLElementAndValidate(bool validate, bool shouldEnableNewUploadApi) {
    auto root = *brv::xml::XMLElement::create("RecordingInfo");
    root.setAttribute("xmlns:xsi", kXsiNamespace);
    if (shouldEnableNewUploadApi) {
        root.addChild("EnableUploadApi", std::string("true"));
        root.addChild("DeliveryID", DeliveryID().value_or(""));
    }
    root.addChild("PublicID", Guid().value_or(""));
    root.addChild("SessionID", SessionID().value_or(""));
    root.addChild("SessionLabel", SessionName().value_or(""));
    root.addChild("SessionGroupID", SessionGroupID().value_or(""));
    root.addChild("Description", SessionDescription().value_or(""));
    root.addChild("StartTime", utcMillisecondsText(StartTime()));
    // A recording without an end time gets its start time here, which makes it zero length instead
    // of leaving the element empty.
    root.addChild("EndTime", utcMillisecondsText(EndTime() ? EndTime() : StartTime()));
    root.addChild("TimeOffset", decimalText(TimeOffset()));
    root.addChild("EnableMacRecorderEventFileTracking", std::string("true"));

    auto streams = *root.addChild("Streams", std::string());
    // The primary stream goes first whatever its place in streams_, and is left out when there is
    // none.
    if (Stream* primary = PrimaryStream()) streams.addChild(primary->getXMLNodeAndValidate(validate));
    for (Stream* secondary : SecondaryStreams()) streams.addChild(secondary->getXMLNodeAndValidate(validate));

    auto eventStreams = *root.addChild("EventStreams", std::string());
    for (Stream* stream : streams_) {
        // A "PowerPoint" stream without files is left out, so the EventStreams element itself may
        // be empty.
        if (stream->Type() == "PowerPoint" && !stream->Files().empty()) {
            eventStreams.addChild(stream->getXMLNodeAndValidate(validate));
        }
    }

    auto segmentsElement = *root.addChild("Segments", std::string());
    // A copy is sorted, so writing the manifest does not reorder the recording's own list.
    std::vector<Segment*> segments = segments_;
    // A missing start counts as 0 and equal starts keep their list order. Starts of 20, none and 5
    // come out as none, 5, 20.
    std::stable_sort(segments.begin(), segments.end(),
                     [](Segment* a, Segment* b) { return a->Start().value_or(0) < b->Start().value_or(0); });
    for (Segment* segment : segments) segmentsElement.addChild(segment->getXMLNode());

    // The ClientInfo element is written in either case, empty when the environment's information
    // gives no node.
    auto clientInfo = groundwork::xmlNodeWithElementName(store()->environment().clientInfo(), "ClientInfo");
    if (clientInfo) {
        root.addChild(*clientInfo);
    } else {
        root.addChild("ClientInfo", std::string());
    }
    return root;
}

brv::xml::XMLDocument Recording::getXMLAndValidate(bool validate, bool shouldEnableNewUploadApi) {
    return brv::xml::XMLDocument::withRootElement(getXMLElementAndValidate(validate, shouldEnableNewUploadApi));
}

namespace {

// Accepts groups of 8, 4, 4, 4 and 12 characters, which puts the dashes at 8, 13, 18 and 23.
// Lower-case letters are refused, and so are dots and slashes, so an accepted text is a single
// folder name.
bool isUpperCaseUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

void Recording::deleteFiles() {
    // A damaged or hand-edited store may hold any text here: an empty Guid,
    // "..", or a path would make the removal take the recordings root or
    // more. Only a recording's own folder directly inside an absolute root goes.
    std::string path = RecordingPath();
    // RecordingPath() has to be called before LocalFolder() is read for the root, because it may
    // fill that attribute in.
    std::string guid = Guid().value_or("");
    std::filesystem::path root(LocalFolder().value_or(""));
    std::error_code ec;
    bool contained = false;
    if (isUpperCaseUuid(guid) && root.is_absolute()) {
        // Resolves symbolic links and ".." in the parts that exist, so the comparison is made on
        // real locations. A recording folder that links to somewhere else gets a different parent
        // and is refused.
        std::filesystem::path resolvedRoot = std::filesystem::weakly_canonical(root, ec);
        // The first error is checked before the second call, which would overwrite ec. After an
        // error resolved stays empty and contained stays false.
        std::filesystem::path resolved = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(path, ec);
        contained = !ec && resolved.parent_path() == resolvedRoot && resolved.filename() == guid;
    }
    if (!contained) {
        BRVLogError("Refusing to delete the files of recording \"%s\": %s is not a recording folder", guid.c_str(),
                    path.c_str());
        return;
    }
    // With the error_code overload a failed removal does not throw, and a folder that does not
    // exist is not an error.
    std::filesystem::remove_all(path, ec);
}

}  // namespace recorder
