#pragma once

// One byte range of a file that is uploaded as one part of a multipart upload.

#include <cstdint>
#include <optional>
#include <string>

#include <QJsonObject>

namespace brivarod {

class Part {
public:
    std::string path;         // absolute path of the file
    std::int64_t number = 0;  // 1-based part number
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    // "part: 2, of file: /tmp/a.mp4 (offset: 5242880 size: 5242880)"
    std::string description() const;

    // Keys "number", "offset", "path", "size".
    QJsonObject encode() const;
    static std::optional<Part> decode(const QJsonObject& object, std::string* error);

    bool operator==(const Part& other) const = default;
};

}  // namespace brivarod
