#pragma once

// Records every call the uploaders make to the server and the storage and
// lets the test answer each one later, with the result it chooses, either at
// once on the calling thread or posted to the main queue as the live session
// delivers it after the uploader's hop.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brivarod/Networking/Services/NetworkServices.h"
#include "tests/brivarod/support/FakeDataTask.h"

namespace brivarod::test {

enum class CallKind {
    initiateUpload,
    requestPartUrls,
    requestUrlToCompleteMultipartUpload,
    updateUpload,
    resetUpload,
    completeUpload,
    initiateMultipartUpload,
    uploadDirect,
    uploadPart,
    completeMultipartUpload,
};

std::string callKindName(CallKind kind);

// How a completion reaches the uploader.
enum class Delivery {
    synchronous,  // inside complete(), on the test's thread
    mainQueue,    // posted to brv::dispatch::mainQueue(); run the event loop to deliver
};

// One recorded call. Only the arguments of its kind are filled in.
struct FakeCall {
    CallKind kind = CallKind::initiateUpload;
    std::string hostname;
    std::string deliveryId;
    std::string filePath;  // initiateUpload, uploadDirect
    std::string fileIdentifier;
    std::optional<std::string> contentStoreUploadIdentifier;
    std::uint64_t size = 0;                 // fileSize, uploadedFileSize or length
    std::vector<std::int64_t> partNumbers;  // requestPartUrls
    std::string url;                        // the storage calls
    std::optional<Part> part;               // uploadPart
    std::vector<PartNumberedEtag> numberedEtags;
    NetworkServices::Session session;
    float priority = 0;
    std::shared_ptr<FakeDataTask> task;  // uploadDirect and uploadPart
    bool completed = false;

    std::string description() const;
};

class FakeNetworkServices final : public NetworkServices {
public:
    void initiateUpload(const std::string& hostname, const std::string& deliveryId, const std::string& filePath,
                        std::uint64_t fileSize, const Session& session, float priority,
                        Completion<UploadMethod> completion) override;
    void requestPartUrls(const std::string& hostname, const std::string& fileIdentifier,
                         const std::string& contentStoreUploadIdentifier, std::vector<std::int64_t> partNumbers,
                         const Session& session, float priority, Completion<PartUrlsResponse> completion) override;
    void requestUrlToCompleteMultipartUpload(const std::string& hostname, const std::string& fileIdentifier,
                                             const std::string& contentStoreUploadIdentifier, const Session& session,
                                             float priority, Completion<CompleteUploadUrlResponse> completion) override;
    void updateUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t uploadedFileSize,
                      const Session& session, float priority, Completion<Nothing> completion) override;
    void resetUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t fileSize,
                     const Session& session, float priority, Completion<Nothing> completion) override;
    void completeUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t fileSize,
                        const std::optional<std::string>& contentStoreUploadIdentifier, const Session& session,
                        float priority, Completion<Nothing> completion) override;
    void initiateMultipartUpload(const std::string& url, const Session& session, float priority,
                                 Completion<InitiateMultipartUploadResponse> completion) override;
    std::shared_ptr<DataTask> uploadDirect(const std::string& url, const std::string& filePath, std::uint64_t length,
                                           const Session& session, float priority,
                                           Completion<Nothing> completion) override;
    std::shared_ptr<DataTask> uploadPart(const std::string& url, const Part& part, const Session& session,
                                         float priority, Completion<std::string> completion) override;
    void completeMultipartUpload(const std::string& url, const std::vector<PartNumberedEtag>& numberedEtags,
                                 const Session& session, float priority, Completion<Nothing> completion) override;

    // Runs after each call is recorded, with its index; it may complete the
    // call at once (a reply that arrives before the caller returns).
    void setOnCall(std::function<void(std::size_t index)> onCall);

    std::size_t callCount() const;
    FakeCall call(std::size_t index) const;  // a copy: completing may record new calls
    std::vector<FakeCall> calls() const;
    std::vector<std::size_t> indexesOf(CallKind kind) const;
    std::size_t countOf(CallKind kind) const { return indexesOf(kind).size(); }
    // The index of the newest call of that kind; throws when there is none.
    std::size_t last(CallKind kind) const;
    // Calls not answered yet.
    std::vector<std::size_t> pending() const;
    // One line per call, for failure messages.
    std::string transcript() const;

    // Answers call `index`. Throws std::logic_error for an unknown index, a
    // second answer, or a T that does not match the call's kind.
    template <class T>
    void complete(std::size_t index, NetworkResult<T> result, Delivery delivery = Delivery::synchronous) {
        auto completion = takeCompletion(index);
        auto* typed = std::any_cast<Completion<T>>(&completion.typed);
        if (!typed) throw std::logic_error("FakeNetworkServices: wrong result type for call " + std::to_string(index));
        deliver([fn = *typed, result = std::move(result)]() mutable { fn(std::move(result)); }, delivery);
    }
    template <class T>
    void succeed(std::size_t index, T value, Delivery delivery = Delivery::synchronous, long status = 200) {
        brv::http::Response response;
        response.status = status;
        complete<T>(index, Success<T>{std::move(value), std::move(response)}, delivery);
    }
    // Failure and cancel need no type: the call knows its own.
    void fail(std::size_t index, UploadError error, Delivery delivery = Delivery::synchronous,
              std::optional<brv::http::Response> response = std::nullopt);
    void cancel(std::size_t index, Delivery delivery = Delivery::synchronous);
    // Drops the completions of the calls never answered. They may hold
    // uploaders, whose contexts hold these services: at the end of a test
    // neither would ever be freed.
    void forgetUnanswered();

private:
    struct Stored {
        std::any typed;                       // Completion<T>
        std::function<void(Failure)> failed;  // the same completion, fed a failure
        std::function<void()> cancelled;      // ... fed Cancelled
    };
    template <class T>
    std::size_t record(FakeCall call, Completion<T> completion) {
        Stored stored;
        stored.failed = [completion](Failure failure) { completion(NetworkResult<T>(std::move(failure))); };
        stored.cancelled = [completion]() { completion(NetworkResult<T>(Cancelled{})); };
        stored.typed = std::move(completion);
        return recordStored(std::move(call), std::move(stored));
    }
    std::size_t recordStored(FakeCall call, Stored stored);
    Stored takeCompletion(std::size_t index);
    static void deliver(std::function<void()> fn, Delivery delivery);

    mutable std::mutex lock_;
    std::vector<FakeCall> calls_;
    std::vector<Stored> completions_;
    std::function<void(std::size_t)> onCall_;
};

}  // namespace brivarod::test
