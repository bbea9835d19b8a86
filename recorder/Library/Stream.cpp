/*
 * Implements a recording's streams: their links to the recording, files and events, the paths
 * derived from their Guid, their copying, and their manifest elements. The links run both ways,
 * and the setter and add methods change both ends together. New objects come from
 * insertInManagedObjectContext, which hands them to the store; the lists here hold plain pointers.
 * For the manifest, getXMLNodeAndValidate first has getFilesXMLNodesAndValidate build the file
 * elements, then places them in a presentation or a media element, depending on Type.
 */
#include "recorder/Library/Stream.h"

#include <algorithm>
#include <filesystem>

#include "Groundwork/BRVStringAdditions.h"
#include "recorder/Library/Event.h"
#include "recorder/Library/FileUpload.h"
#include "recorder/Library/ManifestText.h"
#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"

namespace recorder {

namespace {
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives the text after the last dot without the dot: "deck.key.zip" gives "zip", and a name
// without a dot gives an empty string. Only the file name is searched, so dots in folder names do
// not count.
std::string extensionOf(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    auto dot = name.rfind('.');
    return dot == std::string::npos ? "" : name.substr(dot + 1);
}
}  // namespace

// These names must match the strings used by the accessors in Stream.h, and createTableStatement
// makes one column of each entry.
const std::vector<AttributeDescription>& Stream::attributes() {
    using K = AttributeKind;
    static const std::vector<AttributeDescription> list{
        {"Guid", K::String},
        {"Tag", K::String},
        {"Type", K::String},
        {"Description", K::String},
        {"StartTime", K::Date},
        {"EndTime", K::Date},
        {"slideFilesMissing", K::Boolean},
    };
    return list;
}

Stream::Stream(RecordingStore* store) : Entity(store) {}

// The store takes ownership through adopt(), so the caller must not delete the returned pointer.
// Each new stream starts with a fresh Guid, no recording and no files.
Stream* Stream::insertInManagedObjectContext(RecordingStore& store) {
    assertOnMainThread("Stream::insertInManagedObjectContext must be called on the main thread");
    Stream* stream = store.adopt(std::unique_ptr<Stream>(new Stream(&store)));
    stream->markChanged();
    stream->setGuid(groundwork::stringWithUUID());
    return stream;
}

// Leaves the old recording's list before joining the new one, so a stream is never listed by two
// recordings. Setting the same recording again changes nothing, not even the order. The stream is
// what gets marked as changed, because the owner's row id is a column of the stream's table.
void Stream::setRecording(Recording* recording) {
    if (recording_ == recording) return;
    if (recording_) {
        auto& list = recording_->streams_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    recording_ = recording;
    if (recording_) recording_->streams_.push_back(this);
    markChanged();
}

// Takes the file away from any stream that had it, then appends it here. Only the file is marked
// as changed, since its own row names the owning stream. The file must not be null.
void Stream::addFilesObject(FileUpload* file) {
    if (file->stream_ == this) return;
    if (file->stream_) {
        auto& list = file->stream_->files_;
        list.erase(std::remove(list.begin(), list.end(), file), list.end());
    }
    file->stream_ = this;
    files_.push_back(file);
    file->markChanged();
}

// Moves the event in the same way as addFilesObject moves a file. Events are appended, and the
// manifest lists them in that order.
void Stream::addEventsObject(Event* event) {
    if (event->stream_ == this) return;
    if (event->stream_) {
        auto& list = event->stream_->events_;
        list.erase(std::remove(list.begin(), list.end(), event), list.end());
    }
    event->stream_ = this;
    events_.push_back(event);
    event->markChanged();
}

// One .mov file is enough. The match is case-sensitive, and a stream without files counts as mp4.
bool Stream::isMovMedia() const {
    return std::any_of(files_.begin(), files_.end(),
                       [](FileUpload* f) { return endsWith(f->localPath().value_or(""), ".mov"); });
}

// With Guid "A1" and Tag "cam" the name is "A1.cam.mov" for mov media, else
// "A1.cam.localview.mp4". A stream without a recording gives a relative path, because the folder
// is then empty.
std::string Stream::PreviewFilePath() const {
    std::string folder = recording_ ? recording_->RecordingPath() : "";
    std::string name = Guid().value_or("") + "." + Tag().value_or("") + (isMovMedia() ? ".mov" : ".localview.mp4");
    return (std::filesystem::path(folder) / name).string();
}

// True for a stream without files. A file whose uploaded flag is unset counts as not uploaded.
bool Stream::isUploaded() const {
    return std::all_of(files_.begin(), files_.end(), [](FileUpload* f) { return f->isUploaded().value_or(false); });
}

groundwork::BRVOrderedDictionary Stream::streamInfo() const {
    return {
        {"PublicID", Guid().value_or("")},
        {"StreamType", Type().value_or("")},
        {"MediaFileType", isMovMedia() ? "mov" : "mp4"},
        {"Tag", Tag().value_or("")},
        {"StartTime", utcMillisecondsText(StartTime())},
    };
}

void Stream::addUploadFromFileNames(const std::vector<std::string>& fileNames, const std::string& recordingPath) {
    for (auto& name : fileNames) {
        FileUpload* file = FileUpload::insertInManagedObjectContext(*store());
        // The local path is the recording folder plus the name, while the remote path is the name
        // alone: "/rec" and "a.mp4" give "/rec/a.mp4" and "a.mp4". Names should be relative, since
        // joining an absolute one would discard the folder.
        file->setLocalPath((std::filesystem::path(recordingPath) / name).string());
        file->setRemotePath(name);
        file->setDestination(1);
        addFilesObject(file);
    }
}

std::string Stream::streamDirectory() const {
    std::string folder = recording_ ? recording_->RecordingPath() : "";
    return (std::filesystem::path(folder) / Guid().value_or("")).string();
}

// The Guid names both the folder and the file: Guid "A1" gives "A1/A1.key" below the recording's
// folder.
std::string Stream::localPathStringForKeynoteFile() const {
    return (std::filesystem::path(streamDirectory()) / (Guid().value_or("") + ".key")).string();
}

std::string Stream::localPathStringForZippedKeynoteFile() const { return localPathStringForKeynoteFile() + ".zip"; }

// The remote folder carries the suffix "_ET", which the local one lacks: Guid "A1" gives
// "A1_ET/A1.key".
std::string Stream::remoteFilenameStringForKeynoteFile() const {
    std::string guid = Guid().value_or("");
    return guid + "_ET/" + guid + ".key";
}

std::string Stream::localPathStringForKeynoteExtractedTextFile() const {
    return (std::filesystem::path(streamDirectory()) / (Guid().value_or("") + ".key.text.xml")).string();
}

std::string Stream::remoteFilenameStringForKeynoteExtractedTextFile() const {
    std::string guid = Guid().value_or("");
    return guid + "_ET/" + guid + ".key.text.xml";
}

// The copy keeps the Guid it got on insertion and belongs to no recording yet; the caller attaches
// it with setRecording.
Stream* Stream::cloneWithNewRecordingGuid(const std::string& newRecordingGuid, brv::Error* error) {
    Stream* clone = Stream::insertInManagedObjectContext(*store());
    clone->setDescription(Description());
    clone->setStartTime(StartTime());
    clone->setEndTime(EndTime());
    clone->setTag(Tag());
    clone->setType(Type());
    std::string newStreamGuid = clone->Guid().value_or("");
    // Walks a copy of the list, so a change to files_ during the loop cannot invalidate the
    // iteration.
    for (FileUpload* file : std::vector<FileUpload*>(files_)) {
        brv::Error fileError;
        FileUpload* fileClone = file->cloneWithNewRecordingGuid(newRecordingGuid, newStreamGuid, &fileError);
        // A null copy has two meanings. With an error domain set, the whole clone fails and the
        // half-built stream is deleted; without one, the file is just left out and the loop goes
        // on.
        if (!fileClone && !fileError.domain().empty()) {
            store()->deleteObject(clone);
            brv::assignError(error, fileError);
            return nullptr;
        }
        if (fileClone) clone->addFilesObject(fileClone);
    }
    for (Event* event : events_) {
        Event* copy = Event::insertInManagedObjectContext(*store());
        copy->setTimeStamp(event->timeStamp());
        copy->setSlideNumber(event->slideNumber());
        clone->addEventsObject(copy);
    }
    return clone;
}

// A file counts as valid when its element is named "FileInfo"; elements with other names are still
// returned. With validation on, a stream without files has no valid file. With validation off,
// *hasValidFiles is left untouched.
std::vector<brv::xml::XMLElement> Stream::getFilesXMLNodesAndValidate(bool validate, bool* hasValidFiles) const {
    std::vector<brv::xml::XMLElement> elements;
    bool anyValid = false;
    for (FileUpload* file : files_) {
        elements.push_back(file->getXMLNodeAndValidate(validate));
        if (elements.back().name() == "FileInfo") anyValid = true;
    }
    if (validate && hasValidFiles) *hasValidFiles = anyValid;
    return elements;
}

// One valid file keeps the stream valid. Otherwise, when validating, the element is still built in
// full, but under an "Invalid" name and with a closing Reason of "Empty".
brv::xml::XMLElement Stream::getXMLNodeAndValidate(bool validate) const {
    bool hasValidFiles = true;
    std::vector<brv::xml::XMLElement> files = getFilesXMLNodesAndValidate(validate, &hasValidFiles);
    bool invalid = validate && !hasValidFiles;
    if (Type() == "PowerPoint") {
        auto element = *brv::xml::XMLElement::create(invalid ? "InvalidEventStream" : "EventStream");
        // The event stream gets a new id on every call, so two manifests of the same stream differ
        // here. The stream's own Guid goes into the EventTarget below.
        element.addChild("PublicID", groundwork::stringWithUUID());
        element.addChild("Type", Type().value_or(""));
        auto targets = *element.addChild("EventTargets", std::string());
        auto target = *targets.addChild("EventTarget", std::string());
        target.addChild("PublicID", Guid().value_or(""));
        // The deck itself: the PowerPoint copy or the zipped Keynote file; the
        // last one met wins.
        FileUpload* source = nullptr;
        for (FileUpload* file : files_) {
            std::string extension = extensionOf(file->localPath().value_or(""));
            if (extension == "ppt" || extension == "zip") source = file;
        }
        auto eventSource = *target.addChild("EventSource", std::string());
        uint64_t sourceLength = 0;
        if (source) {
            sourceLength = source->totalSize();
            // A total size of 0 is taken as not known, and the file on disk is measured instead.
            // If that fails too, the length stays 0; the error code form keeps file_size from
            // throwing.
            if (sourceLength == 0) {
                std::error_code ec;
                auto size = std::filesystem::file_size(source->localPath().value_or(""), ec);
                if (!ec) sourceLength = size;
            }
        }
        eventSource.addChild("FilePath", source ? source->remotePath().value_or("") : std::string());
        eventSource.addChild("Length", std::to_string(sourceLength));
        auto eventFiles = *target.addChild("EventFiles", std::string());
        for (auto& file : files) eventFiles.addChild(file);
        auto events = *target.addChild("Events", std::string());
        for (Event* event : events_) {
            auto eventElement = *events.addChild("Event", std::string());
            eventElement.addChild("TimeStamp", utcMillisecondsText(event->timeStamp()));
            auto data = *eventElement.addChild("Data", std::string());
            data.setAttribute("xsi:type", "PowerPointEventData");
            data.addChild("SlideNum", std::to_string(event->slideNumber().value_or(0)));
        }
        target.addChild("EventContentOnClient", std::string("false"));
        if (invalid) element.addChild("Reason", std::string("Empty"));
        return element;
    }
    auto element = *brv::xml::XMLElement::create(invalid ? "InvalidStream" : "Stream");
    element.addChild("PublicID", Guid().value_or(""));
    element.addChild("Tag", Tag().value_or(""));
    element.addChild("Type", Type().value_or(""));
    element.addChild("StartTime", utcMillisecondsText(StartTime()));
    // A stream with no end time is written as ending when it started.
    element.addChild("EndTime", utcMillisecondsText(EndTime() ? EndTime() : StartTime()));
    element.addChild("IsBroadcast", recording_ && recording_->isBroadcast() ? "true" : "false");
    // Mov media gets no MediaFileType element here, whereas streamInfo() names "mov" explicitly.
    if (!isMovMedia()) element.addChild("MediaFileType", std::string("mp4"));
    auto filesElement = *element.addChild("Files", std::string());
    for (auto& file : files) filesElement.addChild(file);
    if (invalid) element.addChild("Reason", std::string("Empty"));
    return element;
}

}  // namespace recorder
