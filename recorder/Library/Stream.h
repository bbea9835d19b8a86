/*
 * Declares the stream entity, which sits between a recording and its files and events. Its
 * attributes live in the Entity base under string names, and the accessors only wrap them with a
 * type; the relationships are plain pointers held here. Outside code reads the links through const
 * accessors and changes them through setRecording, addFilesObject and addEventsObject, which keep
 * both ends in step.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Groundwork/BRVDictionaryAdditions.h"
#include "base/Error.h"
#include "recorder/Library/Entity.h"
#include "xml/XMLElement.h"

namespace recorder {

class Event;
class FileUpload;
class Recording;

// One captured source or one presentation of a recording, with its files and,
// for a presentation, its slide changes.
class Stream final : public Entity {
public:
    // Also serves as the table name and as the key tableForEntity looks up, so changing it changes
    // the schema.
    static constexpr const char* kEntityName = "Stream";
    static const std::vector<AttributeDescription>& attributes();

    static Stream* insertInManagedObjectContext(RecordingStore& store);

    const char* entityName() const override { return kEntityName; }

    // An empty optional means the attribute is unset. Code that builds paths or manifest text from
    // Guid or Tag replaces it with an empty string.
    std::optional<std::string> Guid() const { return stringValue("Guid"); }
    void setGuid(const std::optional<std::string>& v) { setStringValue("Guid", v); }
    std::optional<std::string> Tag() const { return stringValue("Tag"); }
    void setTag(const std::optional<std::string>& v) { setStringValue("Tag", v); }
    std::optional<std::string> Type() const { return stringValue("Type"); }
    void setType(const std::optional<std::string>& v) { setStringValue("Type", v); }
    std::optional<std::string> Description() const { return stringValue("Description"); }
    void setDescription(const std::optional<std::string>& v) { setStringValue("Description", v); }
    std::optional<Date> StartTime() const { return dateValue("StartTime"); }
    void setStartTime(std::optional<Date> v) { setDateValue("StartTime", v); }
    std::optional<Date> EndTime() const { return dateValue("EndTime"); }
    void setEndTime(std::optional<Date> v) { setDateValue("EndTime", v); }
    std::optional<bool> slideFilesMissing() const { return boolValue("slideFilesMissing"); }
    void setSlideFilesMissing(std::optional<bool> v) { setBoolValue("slideFilesMissing", v); }

    // Null until setRecording is called, and again after detaching; path methods then work with an
    // empty folder.
    Recording* recording() const { return recording_; }
    // Moves the stream to `recording` (nullptr detaches it).
    void setRecording(Recording* recording);
    // Refers to the live list. Moving a file to another stream erases it from here, so copy the
    // list before moving files while looping over it.
    const std::vector<FileUpload*>& Files() const { return files_; }
    void addFilesObject(FileUpload* file);
    const std::vector<Event*>& Events() const { return events_; }
    void addEventsObject(Event* event);

    // An unset Type is neither primary nor secondary, and neither is "PowerPoint", which
    // getXMLNodeAndValidate treats separately.
    bool isPrimary() const { return Type() == "Archival"; }
    bool isSecondary() const { return Type() == "Streaming"; }
    bool isMovMedia() const;
    std::string PreviewFilePath() const;
    bool isUploaded() const;
    groundwork::BRVOrderedDictionary streamInfo() const;

    void addUploadFromFileNames(const std::vector<std::string>& fileNames, const std::string& recordingPath);

    std::string streamDirectory() const;
    std::string localPathStringForKeynoteFile() const;
    std::string localPathStringForZippedKeynoteFile() const;
    std::string remoteFilenameStringForKeynoteFile() const;
    std::string localPathStringForKeynoteExtractedTextFile() const;
    std::string remoteFilenameStringForKeynoteExtractedTextFile() const;

    // A copy of the stream, with copies of its files, for the recording
    // `newRecordingGuid`; nullptr with *error when a file could not be copied.
    Stream* cloneWithNewRecordingGuid(const std::string& newRecordingGuid, brv::Error* error = nullptr);

    // Manifest elements.
    brv::xml::XMLElement getXMLNodeAndValidate(bool validate) const;
    // hasValidFiles may be null. It is written only when validate is true, so give it a starting
    // value.
    std::vector<brv::xml::XMLElement> getFilesXMLNodesAndValidate(bool validate, bool* hasValidFiles) const;

private:
    // The store may use the private constructor and the links directly; other code creates streams
    // through insertInManagedObjectContext.
    friend class RecordingStore;
    explicit Stream(RecordingStore* store);

    // Set exactly as long as the recording lists this stream; setRecording updates both sides, so
    // do not assign it alone.
    Recording* recording_ = nullptr;
    // Not owned here. Every file added through addFilesObject points back to this stream, and
    // events_ follows the same rule.
    std::vector<FileUpload*> files_;
    std::vector<Event*> events_;
};

}  // namespace recorder
