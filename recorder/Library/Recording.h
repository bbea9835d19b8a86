#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "recorder/Library/Entity.h"
#include "recorder/Library/RecordingState.h"
#include "xml/XMLDocument.h"

namespace recorder {

class Segment;
class Stream;

// A title shown as a link: clickable with `url` when enabled, otherwise in the
// disabled text colour without a link.
struct LinkText {
    std::string title;
    std::optional<std::string> url;
    bool enabled = false;
    bool operator==(const LinkText&) const = default;
};

// What binding a recording to a server session takes of the server's session,
// folder and delivery records (made by the server services, never stored).
struct SessionValues {
    std::optional<std::string> publicID;
    std::optional<std::string> sessionGroupPublicID;
    std::optional<std::string> longName;
    bool isPackaged = false;
    bool isBroadcast = false;
};
struct SessionGroupValues {
    std::optional<std::string> publicID;
    std::optional<std::string> displayName;
};
struct DeliveryValues {
    std::optional<std::string> Status;
    std::optional<std::string> Url;
    bool IsViewable = false;
    std::optional<std::string> ShareUrl;
    std::optional<std::string> EditUrl;
    std::optional<std::string> PublicID;
};

// The folder column: the folder's name, or the offline text drawn as a
// disabled placeholder.
struct FolderDescription {
    std::string text;
    bool isPlaceholder = false;
    bool operator==(const FolderDescription&) const = default;
};

// The persistent record of one local recording, with the folder it names and
// the texts the recordings window shows.
class Recording final : public Entity {
public:
    static constexpr const char* kEntityName = "Recording";
    static const std::vector<AttributeDescription>& attributes();

    static Recording* insertInManagedObjectContext(RecordingStore& store);

    const char* entityName() const override { return kEntityName; }

    // Stored attributes.
    std::optional<std::string> Guid() const { return stringValue("Guid"); }
    void setGuid(const std::optional<std::string>& v) { setStringValue("Guid", v); }
    std::optional<int32_t> State() const { return int32Value("State"); }
    void setState(std::optional<int32_t> v) { setInt32Value("State", v); }
    std::optional<int32_t> FaultType() const { return int32Value("FaultType"); }
    void setFaultType(std::optional<int32_t> v) { setInt32Value("FaultType", v); }
    std::optional<std::string> FaultString() const { return stringValue("FaultString"); }
    void setFaultString(const std::optional<std::string>& v) { setStringValue("FaultString", v); }
    std::optional<std::string> LocalFolder() const { return stringValue("LocalFolder"); }
    void setLocalFolder(const std::optional<std::string>& v) { setStringValue("LocalFolder", v); }
    std::optional<std::string> SessionID() const { return stringValue("SessionID"); }
    void setSessionID(const std::optional<std::string>& v) { setStringValue("SessionID", v); }
    std::optional<std::string> SessionName() const { return stringValue("SessionName"); }
    void setSessionName(const std::optional<std::string>& v) { setStringValue("SessionName", v); }
    std::optional<std::string> SessionGroupID() const { return stringValue("SessionGroupID"); }
    void setSessionGroupID(const std::optional<std::string>& v) { setStringValue("SessionGroupID", v); }
    std::optional<std::string> SessionGroupName() const { return stringValue("SessionGroupName"); }
    void setSessionGroupName(const std::optional<std::string>& v) { setStringValue("SessionGroupName", v); }
    std::optional<std::string> Server() const { return stringValue("Server"); }
    void setServer(const std::optional<std::string>& v) { setStringValue("Server", v); }
    std::optional<std::string> uploadEndpoint() const { return stringValue("uploadEndpoint"); }
    void setUploadEndpoint(const std::optional<std::string>& v) { setStringValue("uploadEndpoint", v); }
    std::optional<Date> StartTime() const { return dateValue("StartTime"); }
    void setStartTime(std::optional<Date> v) { setDateValue("StartTime", v); }
    std::optional<Date> EndTime() const { return dateValue("EndTime"); }
    void setEndTime(std::optional<Date> v) { setDateValue("EndTime", v); }
    std::optional<std::string> Length() const { return stringValue("Length"); }
    void setLength(const std::optional<std::string>& v) { setStringValue("Length", v); }
    std::optional<double> TimeOffset() const { return doubleValue("TimeOffset"); }
    void setTimeOffset(std::optional<double> v) { setDoubleValue("TimeOffset", v); }
    std::optional<bool> IsFinalized() const { return boolValue("IsFinalized"); }
    void setIsFinalized(std::optional<bool> v) { setBoolValue("IsFinalized", v); }
    std::optional<std::string> ServerStatus() const { return stringValue("ServerStatus"); }
    void setServerStatus(const std::optional<std::string>& v) { setStringValue("ServerStatus", v); }
    std::optional<bool> isViewable() const { return boolValue("isViewable"); }
    void setIsViewable(std::optional<bool> v) { setBoolValue("isViewable", v); }
    std::optional<bool> isPackaged() const { return boolValue("isPackaged"); }
    void setIsPackaged(std::optional<bool> v) { setBoolValue("isPackaged", v); }
    std::optional<std::string> ViewerUrl() const { return stringValue("ViewerUrl"); }
    void setViewerUrl(const std::optional<std::string>& v) { setStringValue("ViewerUrl", v); }
    std::optional<std::string> shareUrl() const { return stringValue("shareUrl"); }
    void setShareUrl(const std::optional<std::string>& v) { setStringValue("shareUrl", v); }
    std::optional<std::string> editUrl() const { return stringValue("editUrl"); }
    void setEditUrl(const std::optional<std::string>& v) { setStringValue("editUrl", v); }

    // Relationships (the inverses are kept by the store).
    const std::vector<Stream*>& Streams() const { return streams_; }
    void addStreamsObject(Stream* stream);
    const std::vector<Segment*>& Segments() const { return segments_; }
    void addSegmentsObject(Segment* segment);

    // In memory only. DeliveryID and SessionDescription may be read and set
    // from any thread.
    std::optional<std::string> DeliveryID() const;
    void setDeliveryID(const std::optional<std::string>& v);
    std::optional<std::string> SessionDescription() const;
    void setSessionDescription(const std::optional<std::string>& v);
    float uploadProgress() const { return uploadProgress_; }
    void setUploadProgress(float v);
    bool isRestarted() const { return isRestarted_; }
    void setIsRestarted(bool v);
    bool isPreparing() const { return preparing_; }
    void setPreparing(bool v);
    bool isBroadcast() const { return isBroadcast_; }
    void setIsBroadcast(bool v) { isBroadcast_ = v; }

    // Binds the recording to an existing server session.
    void setSession(const SessionValues& session, const SessionGroupValues& sessionGroup,
                    const std::optional<std::string>& server, const std::optional<std::string>& uploadEndpoint);
    // Names a session that does not exist yet; without a folder, Server and
    // uploadEndpoint stay as they are.
    void setSessionName(const std::optional<std::string>& name, const std::optional<SessionGroupValues>& sessionGroup,
                        const std::optional<std::string>& server, const std::optional<std::string>& uploadEndpoint);
    // Copies the session's server-side state; `delivery` is the session's
    // default delivery, else any of its deliveries, else none.
    void updateWithSession(const SessionValues& session, const std::optional<DeliveryValues>& delivery);

    // The recording folder: LocalFolder (the recordings root, stored at the
    // first read, when it is empty) joined with Guid.
    std::string RecordingPath();

    Stream* PrimaryStream() const;
    // Fails "Primary stream already exists." and changes nothing when there is one.
    bool setPrimaryStream(Stream* stream, brv::Error* error = nullptr);
    std::vector<Stream*> SecondaryStreams() const;
    void addSecondayStream(Stream* stream, const std::string& tag);
    std::vector<Stream*> videoStreams() const;
    bool hasAKeynoteStream() const;

    // Display values.
    std::string DetailedStatus() const;
    bool isUploading() const { return State() == BRVRecordingStateUploading; }
    std::string RecordingLengthDisplay() const;
    std::string ContentDescription() const;
    FolderDescription folderDescription() const;
    LinkText ViewerLink() const;
    LinkText ShareLink() const;
    LinkText editLink() const;
    static LinkText linkForUrl(const std::optional<std::string>& url, const std::string& title, bool enabled);

    bool canUpload() const;
    bool isUploaded() const;
    // Starts the automatic upload of a stopped or failed recording, or marks
    // it ready for upload.
    void checkIfReadyToUpload();
    void updateUploadProgress();
    void stopUploading() {}

    // The recording manifest.
    brv::xml::XMLDocument getXMLAndValidate(bool validate, bool shouldEnableNewUploadApi);
    // The root element of that document.
    brv::xml::XMLElement getXMLElementAndValidate(bool validate, bool shouldEnableNewUploadApi);

    // Removes the recording folder with everything in it; failure is ignored.
    // Refused (logged, nothing removed) unless Guid is an upper-case UUID and
    // the folder lies directly inside an absolute LocalFolder.
    void deleteFiles();

private:
    friend class RecordingStore;
    friend class Stream;
    explicit Recording(RecordingStore* store);

    std::vector<std::string> keysDerivedFrom(const std::string& key) const override;
    void awakeFromInsert();
    void awake();
    void willTurnIntoFault();
    void loggedInChanged();

    std::vector<Stream*> streams_;
    std::vector<Segment*> segments_;

    std::optional<std::string> deliveryID_;
    std::optional<std::string> sessionDescription_;
    float uploadProgress_ = 0.0F;
    bool isRestarted_ = false;
    bool preparing_ = false;
    bool isBroadcast_ = false;
    int loggedInToken_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace recorder
