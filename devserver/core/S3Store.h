// The ObjectStore over an S3-compatible endpoint (the s3rver devserver starts,
// or one given on the command line).
#pragma once

#include "devserver/Service.h"

#include "base/Clock.h"

namespace devserver {

struct StoreSettings {
    std::string publicEndpoint;    // where pre-signed URLs point: the store front or the store itself
    std::string upstreamEndpoint;  // the store itself; objectInfo reads from here
    std::string bucket;
    std::string accessKey;
    std::string secretKey;
    std::string caPath;  // trusted for the upstream's certificate; "" for the system's
};

class S3Store final : public ObjectStore {
public:
    explicit S3Store(StoreSettings settings, brv::Clock& clock);

    std::string bucket() const override { return settings_.bucket; }
    std::string presign(const std::string& method, const std::string& key, const std::string& contentType,
                        const std::map<std::string, std::string>& subresources, std::chrono::seconds validFor) override;
    std::optional<ObjectInfo> objectInfo(const std::string& key, std::string* error) override;
    // A HEAD of the object: its Content-Length, without the store sending the bytes.
    std::optional<std::uint64_t> objectSize(const std::string& key, std::string* error) override;
    // Deletes the object (a signed DELETE of devserver's own); true when the
    // store answered 2xx, also for an object that was not there.
    bool removeObject(const std::string& key, std::string* error);

    const StoreSettings& settings() const { return settings_; }

private:
    StoreSettings settings_;
    brv::Clock& clock_;
};

}  // namespace devserver
