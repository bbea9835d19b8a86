/*
 * Builds the error values of an upload. The functions fix the domain and code, and those that are
 * given the last error of the failed call take the reason from it, falling back on a text of their
 * own. The path, session, hashes or the server's answer go into the details under string keys, and
 * the last error can be attached as the inner one.
 */
#include "recorder/Liftwell/Server/BRVUploadErrors.h"

#include "recorder/Liftwell/Server/BRVErrorAdditions.h"
#include "recorder/Liftwell/Server/BRVSOAPMethodCaller.h"

namespace liftwell {

namespace {

constexpr const char* kFileNameKey = "filenamekey";

}  // namespace

std::optional<std::string> serverErrorCode(const std::optional<brv::Error>& error) {
    if (!error) return std::nullopt;
    // No error and an error without this detail both give nothing, so callers cannot tell the two
    // apart.
    const std::string* code = error->detail(kServerErrorCodeKey);
    if (!code) return std::nullopt;
    return *code;
}

brv::Error transmissionError() {
    return brv::Error(kBrivaroErrorDomain, 95, "Transmission error during upload", std::nullopt);
}

brv::Error closeError(const std::string& path, const std::optional<brv::Error>& last,
                      const std::optional<std::string>& answer) {
    brv::Error error(kBrivaroErrorDomain, 79, "Failed to end upload",
                     last ? last->localizedDescription() : "Fault when closing file " + path, {{kFileNameKey, path}});
    setInnerError(error, last);
    // Added only when there was an answer, so a missing key differs from an empty answer.
    if (answer) error.details()["closefileresultkey"] = *answer;
    return error;
}

brv::Error badChunkSizeError(std::int32_t size) {
    return brv::Error(kBrivaroErrorDomain, 80, "Upload failed to start",
                      "The server named a chunk size of " + std::to_string(size) + " bytes");
}

// The reason falls through three steps: the last error's failure reason, then its description,
// then a fixed text when there was no error.
brv::Error startError(const std::string& sessionID, const std::optional<brv::Error>& last, bool withInner) {
    brv::Error error(
        kBrivaroErrorDomain, 80, "Upload failed to start",
        last ? last->localizedFailureReason().value_or(last->localizedDescription()) : "ChunkSize call failed",
        {{"sessionidkey", sessionID}});
    if (withInner) setInnerError(error, last);
    return error;
}

brv::Error readError(const std::string& status) {
    return brv::Error(kBrivaroErrorDomain, 84, std::nullopt, std::nullopt, {{"ErrorStreamStatus", status}});
}

brv::Error unreadableFileError(const std::string& path) {
    return brv::Error(kBrivaroErrorDomain, 84, "File Error", "Failed to read file " + path, {{kFileNameKey, path}});
}

brv::Error chunkError(const std::string& path, std::uint64_t offset, const std::string& ownHash,
                      const std::optional<std::string>& serverHash, const std::optional<brv::Error>& last) {
    // A missing server hash or error code becomes an empty string, so both keys are present in
    // each error of this kind.
    brv::Error error(
        kBrivaroErrorDomain, 83, "Failed to upload file",
        last ? last->localizedDescription() : "Failed at offset " + std::to_string(offset) + " of file " + path,
        {{kFileNameKey, path},
         {"localhashkey", ownHash},
         {"serverhashkey", serverHash.value_or("")},
         {kServerErrorCodeKey, serverErrorCode(last).value_or("")}});
    setInnerError(error, last);
    return error;
}

}  // namespace liftwell
