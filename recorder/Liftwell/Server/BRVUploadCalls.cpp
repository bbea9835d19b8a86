/*
 * Each public method except cancel() wraps one blocking step in a lambda that returns a tuple;
 * run() sends it to the pool and spreads the tuple over the reply on the owner's queue. The
 * lambdas hold what they need by value or shared pointer and do not touch this object, so a
 * running one does not depend on its lifetime. Errors travel in the tuple beside the result.
 * cancel() reaches running work through the two shared objects, service_ and cancelled_.
 */
#include "recorder/Liftwell/Server/BRVUploadCalls.h"

#include <cerrno>
#include <tuple>

#include "base/PosixError.h"
#include "recorder/Liftwell/Server/BRVDataAdditions.h"
#include "recorder/Liftwell/Server/BRVUploadFileReader.h"

namespace liftwell {

// The service arrives with a single owner and is kept as a shared pointer, so that work on the
// pool can hold it too.
BRVUploadCalls::BRVUploadCalls(std::unique_ptr<BRVUploadService> service, brv::dispatch::WorkerPool& pool,
                               brv::dispatch::Queue& owner)
    : service_(std::move(service)), pool_(pool), owner_(owner) {}

// `work` gives a tuple of the reply's arguments.
template <class Work, class... Args>
void BRVUploadCalls::run(Work work, Reply<Args...> reply) {
    // std::apply turns the tuple into separate arguments, so its order must match the reply's
    // parameters: (size, error) becomes reply(size, error).
    brv::dispatch::postWithReply(pool_, std::move(work), owner_,
                                 [reply = std::move(reply)](auto result) { std::apply(reply, std::move(result)); });
}

void BRVUploadCalls::cancel() {
    // Hashing sees the flag before its next block. The flag is not cleared again, so a later
    // digest of a non-empty file on this object also gives nothing.
    cancelled_->store(true);
    // The call in flight ends with a cancellation that nobody waits for.
    service_->cancelCurrentOperation();
}

void BRVUploadCalls::checkFiles(std::vector<std::string> paths,
                                Reply<const std::optional<std::string>&, const std::optional<brv::Error>&> reply) {
    run(
        [paths = std::move(paths)] {
            for (const std::string& path : paths) {
                brv::Error error;
                // The reader is a temporary whose descriptor closes at once, so no files are held
                // open by this check; openFile runs the same checks again.
                if (!BRVUploadFileReader::open(path, &error))
                    return std::make_tuple(std::optional<std::string>(path), std::optional<brv::Error>(error));
            }
            return std::make_tuple(std::optional<std::string>(), std::optional<brv::Error>());
        },
        std::move(reply));
}

void BRVUploadCalls::openFile(std::string path, Reply<File, const brv::Error&> reply) {
    run(
        [path = std::move(path)] {
            brv::Error error;
            std::optional<BRVUploadFileReader> file = BRVUploadFileReader::open(path, &error);
            File opened;
            // On failure `opened` stays null and the error says why, so the reply has to test the
            // pointer.
            if (file) opened = std::make_shared<const BRVUploadFileReader>(std::move(*file));
            return std::make_tuple(opened, error);
        },
        std::move(reply));
}

void BRVUploadCalls::readChunk(File file, std::uint64_t offset, std::uint64_t length, Reply<Chunk> reply) {
    run(
        [file = std::move(file), offset, length] {
            // The buffer gets the full length first and shrinks to what was read: with a file of
            // 10 bytes, offset 8 and length 4, n is 2 and the chunk holds 2 bytes.
            auto bytes = std::make_shared<std::string>(length, '\0');
            const long long n = file->readAt(offset, length, bytes->data());
            // A failed read, or a file that ended before the size it had when
            // its upload began: the upload cannot go on.
            if (n <= 0)
                return std::make_tuple(Chunk{nullptr, {}, n < 0 ? brv::systemText(errno) : std::string("end of file")});
            bytes->resize(static_cast<std::size_t>(n));
            // Hashed after the resize, so that it covers just the bytes that were read, and before
            // `bytes` is moved into the chunk.
            std::string hash = base64String(md5Digest(*bytes));
            return std::make_tuple(Chunk{std::move(bytes), std::move(hash), {}});
        },
        std::move(reply));
}

void BRVUploadCalls::digest(File file, Reply<const std::optional<std::string>&> reply) {
    run(
        [file = std::move(file), cancelled = cancelled_] {
            // The lambda holds its own reference to the flag, which md5Digest polls between
            // blocks.
            return std::make_tuple(file->md5Digest([cancelled] { return cancelled->load(); }));
        },
        std::move(reply));
}

void BRVUploadCalls::chunkSize(Reply<std::int32_t, const brv::Error&> reply) {
    run(
        [service = service_] {
            brv::Error error;
            const std::int32_t size = service->chunkSizeError(&error);
            return std::make_tuple(size, error);
        },
        std::move(reply));
}

void BRVUploadCalls::uploadChunk(std::string sessionID, std::string remotePath,
                                 std::shared_ptr<const std::string> chunk, std::uint64_t offset,
                                 Reply<std::optional<std::string>, const brv::Error&> reply) {
    run(
        [service = service_, sessionID = std::move(sessionID), remotePath = std::move(remotePath),
         chunk = std::move(chunk), offset] {
            // The chunk is shared, not copied into the lambda, so the caller can keep the same
            // bytes for another attempt.
            brv::Error error;
            std::optional<std::string> hash = service->uploadChunk(sessionID, remotePath, chunk, offset, &error);
            return std::make_tuple(std::move(hash), error);
        },
        std::move(reply));
}

void BRVUploadCalls::verifyFile(std::string remotePath, std::string sessionID, std::string checksum,
                                Reply<bool, const brv::Error&> reply) {
    run(
        [service = service_, remotePath = std::move(remotePath), sessionID = std::move(sessionID),
         checksum = std::move(checksum)] {
            brv::Error error;
            const bool verified = service->verifyFile(remotePath, sessionID, checksum, &error);
            return std::make_tuple(verified, error);
        },
        std::move(reply));
}

void BRVUploadCalls::tryCloseFile(std::string remotePath, std::string sessionID,
                                  Reply<std::optional<std::string>, const brv::Error&> reply) {
    run(
        [service = service_, remotePath = std::move(remotePath), sessionID = std::move(sessionID)] {
            brv::Error error;
            std::optional<std::string> answer = service->tryCloseFile(remotePath, sessionID, &error);
            return std::make_tuple(std::move(answer), error);
        },
        std::move(reply));
}

}  // namespace liftwell
