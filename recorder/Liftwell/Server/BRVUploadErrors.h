#pragma once

// The errors an upload operation reports, as the job service and its clients
// read them: their codes, texts and the keys of their details.

#include <cstdint>
#include <optional>
#include <string>

#include "base/Error.h"

namespace liftwell {

// The word the receiver put in its fault's error-code header, if any.
std::optional<std::string> serverErrorCode(const std::optional<brv::Error>& error);

// 95: the server did not confirm a file's checksum.
brv::Error transmissionError();
// 79: a file the server would not close (its last error, or its answer).
brv::Error closeError(const std::string& path, const std::optional<brv::Error>& last,
                      const std::optional<std::string>& answer);
// 80: the server named a chunk size no upload can use.
brv::Error badChunkSizeError(std::int32_t size);
// 80: the chunk size could not be had (`last` inside unless it is the size).
brv::Error startError(const std::string& sessionID, const std::optional<brv::Error>& last, bool withInner);
// 84: a chunk could not be read from the file.
brv::Error readError(const std::string& status);
// 84: the file could not be read for its checksum.
brv::Error unreadableFileError(const std::string& path);
// 83: a chunk the server kept refusing, with both hashes.
brv::Error chunkError(const std::string& path, std::uint64_t offset, const std::string& ownHash,
                      const std::optional<std::string>& serverHash, const std::optional<brv::Error>& last);

}  // namespace liftwell
