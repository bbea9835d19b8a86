#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Error.h"
#include "recorder/Library/Entity.h"
#include "xml/XMLElement.h"

namespace recorder {

class Stream;

// One file of a stream to hand to an upload daemon.
class FileUpload final : public Entity {
public:
    static constexpr const char* kEntityName = "FileUpload";
    static const std::vector<AttributeDescription>& attributes();

    static FileUpload* insertInManagedObjectContext(RecordingStore& store);

    const char* entityName() const override { return kEntityName; }

    std::optional<std::string> localPath() const { return stringValue("localPath"); }
    void setLocalPath(const std::optional<std::string>& v) { setStringValue("localPath", v); }
    std::optional<std::string> remotePath() const { return stringValue("remotePath"); }
    void setRemotePath(const std::optional<std::string>& v) { setStringValue("remotePath", v); }
    std::optional<int32_t> destination() const { return int32Value("destination"); }
    void setDestination(std::optional<int32_t> v) { setInt32Value("destination", v); }
    std::optional<bool> isUploaded() const { return boolValue("isUploaded"); }
    void setIsUploaded(std::optional<bool> v) { setBoolValue("isUploaded", v); }

    // The byte counts, kept as 8 little-endian bytes; 0 when nothing is stored.
    uint64_t bytesUploaded() const;
    void setBytesUploaded(uint64_t count);
    uint64_t totalSize() const;
    void setTotalSize(uint64_t size);

    Stream* stream() const { return stream_; }

    // Sets totalSize from the file; false (logged, size unchanged) when the
    // file cannot be read.
    bool readFileSize();

    // A copy of the file in the folder of recording `newRecordingGuid` under
    // the name stream `newStreamGuid` gives it. Nothing without *error: the
    // kind of file is not copied (logged). Nothing with *error: the copy failed.
    FileUpload* cloneWithNewRecordingGuid(const std::string& newRecordingGuid, const std::string& newStreamGuid,
                                          brv::Error* error = nullptr);

    brv::xml::XMLElement getXMLNodeAndValidate(bool validate);

private:
    friend class RecordingStore;
    friend class Stream;
    explicit FileUpload(RecordingStore* store);

    Stream* stream_ = nullptr;
};

// 8 bytes: the count as an unsigned 64-bit integer, little-endian.
QByteArray encodeByteCount(uint64_t count);
// The count of 8 stored bytes; 0 for anything else.
uint64_t decodeByteCount(const QByteArray& bytes);

}  // namespace recorder
