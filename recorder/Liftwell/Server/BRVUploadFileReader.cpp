/*
 * Opens a job's file once and serves reads and the MD5 digest from that descriptor. open() does
 * the checks and passes the descriptor to a reader, which owns it from then on; md5Digest goes
 * through readAt, so both keep to the size recorded at opening. A moved-from reader holds -1 and
 * closes nothing.
 */
#include "recorder/Liftwell/Server/BRVUploadFileReader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/FileOpening.h"
#include "base/PosixError.h"
#include "recorder/Liftwell/Server/BRVSOAPParameter.h"

namespace liftwell {

namespace {

constexpr const char* kFileNameKey = "filenamekey";

brv::Error missingError(const std::string& path) {
    return brv::Error(kBrivaroErrorDomain, 78, "File does not exist", "\"" + path + "\" does not exist",
                      {{kFileNameKey, path}});
}

brv::Error unreadableError(const std::string& path, const std::string& why) {
    return brv::Error(kBrivaroErrorDomain, 84, "File Error", "Cannot upload \"" + path + "\": " + why,
                      {{kFileNameKey, path}});
}

}  // namespace

std::optional<BRVUploadFileReader> BRVUploadFileReader::open(const std::string& path, brv::Error* error) {
    const int fd = brv::openForReading(path);
    if (fd < 0) {
        // Saved at once, since building the error texts may change errno.
        const int code = errno;
        if (code == ENOENT)
            brv::assignError(error, missingError(path));
        else if (code == ELOOP)
            brv::assignError(error, unreadableError(path, "it is a symbolic link"));
        else
            brv::assignError(error, unreadableError(path, brv::systemText(code)));
        return std::nullopt;
    }
    struct stat status {};
    std::string refusal;
    // The checks look at the descriptor rather than the path, so they hold for the very file that
    // will be read, even if the name changes meanwhile.
    if (::fstat(fd, &status) != 0)
        refusal = brv::systemText(errno);
    else if (!S_ISREG(status.st_mode))
        refusal = "it is not a regular file";
    else if (status.st_uid != ::geteuid())
        refusal = "it belongs to another user";
    // No reader owns the descriptor yet, so a refusal has to close it here.
    if (!refusal.empty()) {
        ::close(fd);
        brv::assignError(error, unreadableError(path, refusal));
        return std::nullopt;
    }
    return BRVUploadFileReader(path, fd, static_cast<std::uint64_t>(status.st_size));
}

BRVUploadFileReader::BRVUploadFileReader(std::string path, int fd, std::uint64_t size)
    : path_(std::move(path)), fd_(fd), size_(size) {}

BRVUploadFileReader::BRVUploadFileReader(BRVUploadFileReader&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

BRVUploadFileReader& BRVUploadFileReader::operator=(BRVUploadFileReader&& other) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

BRVUploadFileReader::~BRVUploadFileReader() {
    if (fd_ >= 0) ::close(fd_);
}

long long BRVUploadFileReader::readAt(std::uint64_t offset, std::size_t length, char* buffer) const {
    // Both values are unsigned, so without this test size_ - offset would wrap to a huge number.
    if (offset >= size_) return 0;
    // With size_ 10, offset 8 and length 4, this asks for 2 bytes, even if the file has grown
    // since.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    ssize_t n;
    do {
        // pread takes the offset as an argument and leaves the descriptor's position alone, so
        // reads do not depend on each other's order. One interrupted by a signal is repeated.
        n = ::pread(fd_, buffer, wanted, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return n;
}

std::optional<std::string> BRVUploadFileReader::md5Digest(const std::function<bool()>& stop) const {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    std::vector<char> buffer(1 << 20);
    // A short read just advances the offset by n. An empty file skips the loop and gets the digest
    // of no bytes.
    for (std::uint64_t offset = 0; offset < size_;) {
        if (stop && stop()) return std::nullopt;
        const long long n = readAt(offset, buffer.size(), buffer.data());
        if (n <= 0) return std::nullopt;  // a failed read, or the file is shorter now
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    // The result is the 16 raw bytes, not hex text.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace liftwell
