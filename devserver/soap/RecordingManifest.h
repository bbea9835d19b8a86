// The recording manifest that FinalizeRecording carries, read back and
// checked element by element: names, order, and the form of every value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace devserver::soap {

struct RecordingManifest {
    struct File {
        std::string filePath;
        std::string length;
        std::string invalidReason;  // "" for a FileInfo; "Missing" or "Empty" for an InvalidFileInfo
    };
    struct Stream {
        std::string publicId;
        std::string tag;
        std::string type;  // "Archival" or "Streaming"
        std::string startTime;
        std::string endTime;
        bool isBroadcast = false;
        std::optional<std::string> mediaFileType;  // "mp4" when present
        std::vector<File> files;
        bool valid = true;  // false for an InvalidStream
    };
    struct Event {
        std::string timeStamp;
        std::string slideNumber;
    };
    struct EventStream {
        std::string publicId;
        std::string type;
        std::string targetPublicId;  // the presentation stream's GUID
        std::string sourceFilePath;
        std::string sourceLength;
        std::vector<File> eventFiles;
        std::vector<Event> events;
        bool valid = true;  // false for an InvalidEventStream
    };
    struct Segment {
        double start = 0;
        double end = 0;
    };

    bool enableUploadApi = false;
    std::string deliveryId;
    std::string publicId;
    std::string sessionId;
    std::string sessionLabel;
    std::string sessionGroupId;
    std::string description;
    std::string startTime;
    std::string endTime;
    double timeOffset = 0;
    std::vector<Stream> streams;
    std::vector<EventStream> eventStreams;
    std::vector<Segment> segments;
    std::map<std::string, std::string> clientInfo;

    // Nothing, with the first fault found, for a document that is not a
    // manifest of the expected shape.
    static std::optional<RecordingManifest> parse(const std::string& bytes, std::string* reason);
};

}  // namespace devserver::soap
