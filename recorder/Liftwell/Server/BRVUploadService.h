#pragma once

// The daemon's client of the server's upload receiver (contract
// "IWCFReceiver"): chunk size, chunks with the server's MD5 of each, the
// close state of a file and the check of a whole file's MD5. Every call
// blocks the calling thread until its reply, its failure or 120 seconds.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "base/Error.h"
#include "recorder/Liftwell/Server/BRVRemoteMethodCaller_sync.h"

namespace liftwell {

class BRVUploadService {
public:
    virtual ~BRVUploadService() = default;
    // 0 on failure, and for a reply that is no number.
    virtual std::int32_t chunkSizeError(brv::Error* error) = 0;
    // The server's Base64 MD5 of the chunk; nothing on failure.
    virtual std::optional<std::string> uploadChunk(const std::string& sessionID, const std::string& file,
                                                   const std::shared_ptr<const std::string>& bytes,
                                                   std::uint64_t offset, brv::Error* error) = 0;
    // "Uploading", "Uploaded", "NotUploaded" or "ServerException"; nothing on failure.
    virtual std::optional<std::string> tryCloseFile(const std::string& file, const std::string& sessionID,
                                                    brv::Error* error) = 0;
    virtual bool verifyFile(const std::string& file, const std::string& sessionID, const std::string& checksum,
                            brv::Error* error) = 0;
    // Stops the call in flight (it then fails with a cancellation); from any thread.
    virtual void cancelCurrentOperation() = 0;
};

struct BRVUploadServiceOptions {
    // The receiver's namespace URI, with its one trailing "/".
    std::string serviceNamespace = "http://tempuri.org/";
    std::optional<std::string> caBundlePath;
    // The user's languages, as LANGUAGE or LANG holds them.
    std::string locale;
};

class BRVUploadService_impl : public BRVUploadService {
public:
    static constexpr const char* kContract = "IWCFReceiver";

    // Each call waits for its reply on `clock`.
    BRVUploadService_impl(const std::string& serviceEndpoint, brv::Clock& clock, BRVUploadServiceOptions options = {});

    std::int32_t chunkSizeError(brv::Error* error) override;
    std::optional<std::string> uploadChunk(const std::string& sessionID, const std::string& file,
                                           const std::shared_ptr<const std::string>& bytes, std::uint64_t offset,
                                           brv::Error* error) override;
    std::optional<std::string> tryCloseFile(const std::string& file, const std::string& sessionID,
                                            brv::Error* error) override;
    // Confirms every file without asking; BRVUploadServiceWithVerify asks.
    bool verifyFile(const std::string&, const std::string&, const std::string&, brv::Error*) override { return true; }
    void cancelCurrentOperation() override;

    BRVRemoteMethodCaller_sync& caller() { return *caller_; }

protected:
    // The "response" text of the reply, or the failure.
    std::optional<SoapValue> call(const std::string& method, const std::vector<std::string>& names,
                                  const std::vector<BRVSOAPParameter>& values, brv::Error* error,
                                  SoapDictionary* reply = nullptr);

private:
    std::unique_ptr<BRVRemoteMethodCaller_sync> caller_;
};

class BRVUploadServiceWithVerify final : public BRVUploadService_impl {
public:
    using BRVUploadService_impl::BRVUploadService_impl;
    // YES only for the answer "true"; anything else is error 111 with the reply.
    bool verifyFile(const std::string& file, const std::string& sessionID, const std::string& checksum,
                    brv::Error* error) override;
};

}  // namespace liftwell
