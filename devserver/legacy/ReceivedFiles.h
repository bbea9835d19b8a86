// The files the legacy upload receiver is given, one per (session, file name),
// kept on disk in a folder of their own: chunks are written where they belong
// and checked against what is already there, so no whole file is ever held in
// memory. All operations are serialised by one lock; handlers call them from
// several server threads.
#pragma once

#include <QJsonArray>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace devserver::legacy {

class ReceivedFiles {
public:
    // `folder` is created when missing. `maxFileBytes` caps every file: the
    // protocol declares no file size, so this is the size the receiver takes.
    ReceivedFiles(std::filesystem::path folder, std::uint64_t maxFileBytes);

    enum class ChunkOutcome {
        Accepted,
        Gap,       // the chunk starts after the bytes received so far
        Conflict,  // it overlaps received bytes with different ones
        TooLarge,  // it would take the file past the cap
        Closed,    // the file is closed and the chunk does not start it again
        StorageError,
    };
    struct ChunkResult {
        ChunkOutcome outcome = ChunkOutcome::StorageError;
        std::uint64_t received = 0;  // bytes held after the call
    };
    // A chunk at the end of the received bytes is appended. One that repeats
    // received bytes exactly is taken again (a retried call whose reply was
    // lost), and any new bytes it carries past the end are appended. A chunk
    // at offset 0 always starts the file again with its bytes alone: that is
    // how the client restarts a file from its beginning.
    ChunkResult acceptChunk(const std::string& sessionId, const std::string& fileName, std::uint64_t offset,
                            std::string_view bytes);

    // Compares the MD5 (16 raw bytes) with that of the received bytes; a file
    // never given a chunk counts as empty. A match marks the file verified.
    // Nothing when the stored bytes cannot be read.
    std::optional<bool> verify(const std::string& sessionId, const std::string& fileName, const std::string& md5);

    enum class CloseState { NotUploaded, Uploading, Uploaded };
    // "Uploaded" (and the file closed) once the received bytes are verified;
    // "NotUploaded" for an unknown or unverified file. The first
    // `uploadingAnswers` calls for a verified file answer "Uploading", for
    // clients that poll.
    CloseState tryClose(const std::string& sessionId, const std::string& fileName, unsigned uploadingAnswers);

    struct FileInfo {
        std::filesystem::path path;
        std::uint64_t size = 0;
        bool verified = false;
        bool closed = false;
    };
    std::optional<FileInfo> info(const std::string& sessionId, const std::string& fileName) const;

    // The records (not the bytes, which stay in the folder) for a later run.
    QJsonArray save() const;
    // Takes records whose file is still in the folder, with the size found there.
    void load(const QJsonArray& records);

    static std::string base64Md5OfBytes(std::string_view bytes);

private:
    using Key = std::pair<std::string, std::string>;  // lower-case session id, file name
    struct Record {
        std::uint64_t size = 0;
        bool verified = false;
        bool closed = false;
        unsigned closePolls = 0;
    };

    std::filesystem::path pathFor(const Key& key) const;
    static Key keyFor(const std::string& sessionId, const std::string& fileName);
    bool sameBytes(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) const;
    bool writeAt(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes,
                 std::optional<std::uint64_t> truncateTo) const;
    std::optional<std::string> md5OfFile(const std::filesystem::path& path, std::uint64_t size) const;

    std::filesystem::path folder_;
    std::uint64_t maxFileBytes_;
    mutable std::mutex mutex_;
    std::map<Key, Record> records_;
};

}  // namespace devserver::legacy
