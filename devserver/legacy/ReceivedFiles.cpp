/*
 * Stores uploaded files piece by piece on disk and keeps a record of each in memory, under its
 * session and file name. acceptChunk grows the file, verify compares its MD5 with the client's,
 * and tryClose closes it only after a match, so a client has to call them in that order. The
 * recorded size, not the length on disk, decides which bytes count. The methods that use the
 * records hold mutex_ from start to end, disk work included, so that file and record change
 * together. save and load carry the records over a restart, while the bytes stay in the folder.
 */
#include "devserver/legacy/ReceivedFiles.h"

#include "Groundwork/BRVCrypto.h"
#include "base/Hex.h"

#include <QJsonObject>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

using namespace groundwork;

namespace devserver::legacy {

namespace {

// Files are read back in blocks of this size, so memory use does not grow with the file.
constexpr std::size_t kIoBlock = 64 * 1024;

// Owns a descriptor and closes it on every way out of a function. Copying is ruled out because two
// owners would close the same number twice, and by then it might belong to another open file.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// The on-disk name of a file: the client's name never becomes a path.
std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // Gives 32 bytes, so 64 hex digits whatever the length of the name. A name of 1024 bytes thus
    // still fits the usual limit of 255 for one path component, and its slashes make no folders.
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return brv::hexLower(digest, length);
}

// pread may return less than asked for, so this loops until the length is complete.
bool readFully(int fd, char* buffer, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        const ssize_t got = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        // 0 means the file ends early. That counts as failure, because callers ask only for bytes
        // the record says are there.
        if (got <= 0) return false;
        buffer += got;
        length -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

ReceivedFiles::ReceivedFiles(std::filesystem::path folder, std::uint64_t maxFileBytes)
    : folder_(std::move(folder)), maxFileBytes_(maxFileBytes) {
    std::error_code ignored;
    // An error is not reported here; if the folder is missing later, writes into it fail and are
    // reported as StorageError.
    std::filesystem::create_directories(folder_, ignored);
}

// The same GUID in another letter case means the same session, so it is lowered. The file name is
// kept as it is: "A.txt" and "a.txt" are two files.
ReceivedFiles::Key ReceivedFiles::keyFor(const std::string& sessionId, const std::string& fileName) {
    std::string session = sessionId;
    std::transform(session.begin(), session.end(), session.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return {session, fileName};
}

std::filesystem::path ReceivedFiles::pathFor(const Key& key) const {
    // The session id has been checked against the GUID pattern by the caller.
    return folder_ / key.first / (sha256Hex(key.second) + ".part");
}

// A file that cannot be opened or is too short counts as different, which acceptChunk reports as a
// conflict.
bool ReceivedFiles::sameBytes(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) const {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    std::vector<char> buffer(std::min(bytes.size(), kIoBlock));
    for (std::size_t done = 0; done < bytes.size();) {
        // An overlap of 150000 bytes is compared in pieces of 65536, 65536 and 18928.
        const std::size_t piece = std::min(kIoBlock, bytes.size() - done);
        if (!readFully(fd.get(), buffer.data(), piece, offset + done)) return false;
        if (bytes.substr(done, piece) != std::string_view(buffer.data(), piece)) return false;
        done += piece;
    }
    return true;
}

// Creates the file and its session folder when needed, even for empty bytes; verify relies on that
// for a file without content.
bool ReceivedFiles::writeAt(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes,
                            std::optional<std::uint64_t> truncateTo) const {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    // Opened without O_TRUNC, because an appended chunk must keep the bytes before it. Cutting
    // happens only through truncateTo.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    if (truncateTo && ::ftruncate(fd.get(), static_cast<off_t>(*truncateTo)) != 0) return false;
    // pwrite may take only part of the data, so the rest is written again from where it stopped.
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

ReceivedFiles::ChunkResult ReceivedFiles::acceptChunk(const std::string& sessionId, const std::string& fileName,
                                                      std::uint64_t offset, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    const Key key = keyFor(sessionId, fileName);
    const auto found = records_.find(key);
    // A working copy: a refused or failed chunk returns before the copy is put back, so the record
    // stays as it was.
    Record record = found == records_.end() ? Record{} : found->second;
    // Captures record by reference, so the size reported is the one at the moment of the call: the
    // new size after success, the old one after a refusal.
    const auto result = [&](ChunkOutcome outcome) { return ChunkResult{outcome, record.size}; };

    // Written as a subtraction because offset + size could wrap around. With a limit of 100 and an
    // offset of 90, 10 bytes pass and 11 are too many.
    if (offset > maxFileBytes_ || bytes.size() > maxFileBytes_ - offset) return result(ChunkOutcome::TooLarge);
    // A closed file takes no more chunks except one at offset 0, which starts it over.
    if (record.closed && offset != 0) return result(ChunkOutcome::Closed);
    // An offset equal to the size is the normal next chunk; only a larger one leaves a hole.
    if (offset > record.size) return result(ChunkOutcome::Gap);

    const std::filesystem::path path = pathFor(key);
    const std::uint64_t end = offset + bytes.size();
    // The part of the chunk that lies in bytes already received. With 100 bytes stored, 50 bytes
    // at offset 80 overlap by 20: those are compared, the other 30 are written at 100, and the
    // size becomes 130.
    const std::size_t overlap = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), record.size - offset));
    // The client sends one file's chunks one after the other, so a chunk at
    // offset 0 always means it starts the file again (after a gap, a failed
    // checksum or a closed file), even when that first chunk is unchanged:
    // keeping the old bytes would refuse its later changed chunks as
    // conflicts and keep a tail the file no longer has.
    if (offset == 0) {
        if (!writeAt(path, 0, bytes, std::uint64_t{0})) return result(ChunkOutcome::StorageError);
        // A fresh record also clears verified, closed and closePolls, so the restarted file must
        // be verified and closed again.
        record = Record{};
        record.size = bytes.size();
    } else if (overlap > 0 && !sameBytes(path, offset, bytes.substr(0, overlap))) {
        return result(ChunkOutcome::Conflict);
    } else if (end > record.size) {
        // Cutting at the recorded size first drops bytes a failed write may have left.
        if (!writeAt(path, record.size, bytes.substr(overlap), record.size)) return result(ChunkOutcome::StorageError);
        record.size = end;
        // A checksum that matched the shorter file says nothing about the longer one.
        record.verified = false;
        record.closePolls = 0;
    }
    // A pure repeat gets here with nothing changed, so a file that was verified stays verified.
    records_[key] = record;
    return result(ChunkOutcome::Accepted);
}

// Hashes only the first size bytes, so a tail left behind by a failed write does not affect the
// result.
std::optional<std::string> ReceivedFiles::md5OfFile(const std::filesystem::path& path, std::uint64_t size) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    // For size 0 the file is not opened, since it may not exist yet; the result is the MD5 of no
    // input.
    if (size > 0) {
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) return std::nullopt;
        std::vector<char> buffer(kIoBlock);
        for (std::uint64_t done = 0; done < size;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kIoBlock, size - done));
            if (!readFully(fd.get(), buffer.data(), piece, done)) return std::nullopt;
            EVP_DigestUpdate(context.get(), buffer.data(), piece);
            done += piece;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    // The 16 raw bytes, not text, in the form the caller decoded the client's checksum into.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::optional<bool> ReceivedFiles::verify(const std::string& sessionId, const std::string& fileName,
                                          const std::string& md5) {
    std::lock_guard lock(mutex_);
    const Key key = keyFor(sessionId, fileName);
    const auto found = records_.find(key);
    // An unknown file is treated as one of size 0, so the MD5 of no input matches it.
    const Record record = found == records_.end() ? Record{} : found->second;
    const std::optional<std::string> stored = md5OfFile(pathFor(key), record.size);
    if (!stored) return std::nullopt;
    const bool match = *stored == md5;
    if (match && found == records_.end()) {
        // A file of no bytes is sent with no chunk at all; its verification makes it.
        if (!writeAt(pathFor(key), 0, {}, std::uint64_t{0})) return std::nullopt;
        records_[key] = Record{};
    }
    // found still holds the result of the lookup before the insertion above. A known file records
    // either answer, so a later mismatch takes back an earlier match; an unknown file gets a
    // record only when it matched.
    if (found != records_.end() || match) records_[key].verified = match;
    return match;
}

ReceivedFiles::CloseState ReceivedFiles::tryClose(const std::string& sessionId, const std::string& fileName,
                                                  unsigned uploadingAnswers) {
    std::lock_guard lock(mutex_);
    const auto found = records_.find(keyFor(sessionId, fileName));
    if (found == records_.end()) return CloseState::NotUploaded;
    // A reference, so the changes below go straight into the map.
    Record& record = found->second;
    // Tested before verified, so asking again after the close keeps giving the same answer.
    if (record.closed) return CloseState::Uploaded;
    if (!record.verified) return CloseState::NotUploaded;
    // With uploadingAnswers at 2, closePolls goes from 0 to 2 over two calls, and the third call
    // closes the file. A new chunk that grows the file sets the count back to 0.
    if (record.closePolls < uploadingAnswers) {
        ++record.closePolls;
        return CloseState::Uploading;
    }
    record.closed = true;
    return CloseState::Uploaded;
}

std::optional<ReceivedFiles::FileInfo> ReceivedFiles::info(const std::string& sessionId,
                                                           const std::string& fileName) const {
    std::lock_guard lock(mutex_);
    const Key key = keyFor(sessionId, fileName);
    const auto found = records_.find(key);
    if (found == records_.end()) return std::nullopt;
    // A copy of the state at this moment; later chunks do not change it.
    return FileInfo{pathFor(key), found->second.size, found->second.verified, found->second.closed};
}

// The size is left out because load takes it from the file on disk. closePolls is not kept either,
// so the count starts again after a restart.
QJsonArray ReceivedFiles::save() const {
    std::lock_guard lock(mutex_);
    QJsonArray result;
    for (const auto& [key, record] : records_) {
        result.append(QJsonObject{{"sessionId", QString::fromStdString(key.first)},
                                  {"fileName", QString::fromStdString(key.second)},
                                  {"verified", record.verified},
                                  {"closed", record.closed}});
    }
    return result;
}

// Adds to the records already there and replaces those with the same key.
void ReceivedFiles::load(const QJsonArray& records) {
    std::lock_guard lock(mutex_);
    for (const QJsonValue& value : records) {
        const QJsonObject object = value.toObject();
        // keyFor lowers the session id first, so the check below needs to allow only lower-case
        // hex digits and "-". Neither a dot nor a slash gets through.
        const Key key = keyFor(object.value("sessionId").toString().toStdString(),
                               object.value("fileName").toString().toStdString());
        // Session ids were checked before they were saved; a hand-edited file
        // must still not lead outside the folder.
        if (key.first.empty() || key.first.find_first_not_of("0123456789abcdef-") != std::string::npos) continue;
        struct stat status {};
        // A record whose file is gone or is not a regular file is dropped, and the client then has
        // to start that file from offset 0.
        if (::stat(pathFor(key).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        Record record;
        record.size = static_cast<std::uint64_t>(status.st_size);
        record.verified = object.value("verified").toBool();
        record.closed = object.value("closed").toBool();
        records_[key] = record;
    }
}

// The counterpart of the checksum a client sends: the MD5 as 24 characters of Base64. Empty bytes
// give the hash of no input.
std::string ReceivedFiles::base64Md5OfBytes(std::string_view bytes) { return base64EncodedString(md5Digest(bytes)); }

}  // namespace devserver::legacy
