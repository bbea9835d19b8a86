/*
 * Each NetworkServices override fills a FakeCall and hands it with its completion to record(),
 * which adds variants fed a failure or a cancel. recordStored() then keeps call and completion at
 * the same index of calls_ and completions_, and the test uses that index to name the call.
 * complete(), fail() and cancel() take the completion out through takeCompletion(), which accepts
 * one answer per call, and run it through deliver(). One non-recursive mutex guards both vectors
 * and the hook; hooks and completions run after it is released, because they may make new calls.
 */
#include "tests/brivarod/support/FakeNetworkServices.h"

#include <sstream>
#include <utility>

#include "dispatch/Dispatch.h"

namespace brivarod::test {

std::string callKindName(CallKind kind) {
    switch (kind) {
    case CallKind::initiateUpload: return "initiateUpload";
    case CallKind::requestPartUrls: return "requestPartUrls";
    case CallKind::requestUrlToCompleteMultipartUpload: return "requestUrlToCompleteMultipartUpload";
    case CallKind::updateUpload: return "updateUpload";
    case CallKind::resetUpload: return "resetUpload";
    case CallKind::completeUpload: return "completeUpload";
    case CallKind::initiateMultipartUpload: return "initiateMultipartUpload";
    case CallKind::uploadDirect: return "uploadDirect";
    case CallKind::uploadPart: return "uploadPart";
    case CallKind::completeMultipartUpload: return "completeMultipartUpload";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks a name.
    return "?";
}

namespace {

FakeCall makeCall(CallKind kind) {
    FakeCall call;
    call.kind = kind;
    return call;
}

}  // namespace

// Prints the arguments that are filled in, then the size and the answer state. The size has no
// test for being set, so a kind without one shows "size: 0". An updateUpload of 10 bytes to host
// "h" for file "f" reads "updateUpload(hostname: h fileIdentifier: f size: 10) pending". Session,
// priority and etags are left out.
std::string FakeCall::description() const {
    std::ostringstream out;
    out << callKindName(kind) << "(";
    if (!hostname.empty()) out << "hostname: " << hostname << " ";
    if (!deliveryId.empty()) out << "deliveryId: " << deliveryId << " ";
    if (!filePath.empty()) out << "filePath: " << filePath << " ";
    if (!fileIdentifier.empty()) out << "fileIdentifier: " << fileIdentifier << " ";
    // Tests for presence, not for content, so an id that was passed but is empty still shows up,
    // unlike the plain strings above.
    if (contentStoreUploadIdentifier) out << "uploadId: " << *contentStoreUploadIdentifier << " ";
    if (!url.empty()) out << "url: " << url << " ";
    if (part) out << "part: " << part->number << " ";
    if (!partNumbers.empty()) {
        out << "parts:";
        for (auto n : partNumbers) out << " " << n;
        out << " ";
    }
    out << "size: " << size << ")" << (completed ? " answered" : " pending");
    return out.str();
}

void FakeNetworkServices::initiateUpload(const std::string& hostname, const std::string& deliveryId,
                                         const std::string& filePath, std::uint64_t fileSize, const Session& session,
                                         float priority, Completion<UploadMethod> completion) {
    FakeCall call = makeCall(CallKind::initiateUpload);
    call.hostname = hostname;
    call.deliveryId = deliveryId;
    call.filePath = filePath;
    call.size = fileSize;
    call.session = session;
    call.priority = priority;
    // The hook set with setOnCall() runs inside record(), so the completion may already have run
    // when this returns. The other overrides behave the same way.
    record(std::move(call), std::move(completion));
}

void FakeNetworkServices::requestPartUrls(const std::string& hostname, const std::string& fileIdentifier,
                                          const std::string& contentStoreUploadIdentifier,
                                          std::vector<std::int64_t> partNumbers, const Session& session, float priority,
                                          Completion<PartUrlsResponse> completion) {
    FakeCall call = makeCall(CallKind::requestPartUrls);
    call.hostname = hostname;
    call.fileIdentifier = fileIdentifier;
    call.contentStoreUploadIdentifier = contentStoreUploadIdentifier;
    call.partNumbers = std::move(partNumbers);
    call.session = session;
    call.priority = priority;
    record(std::move(call), std::move(completion));
}

void FakeNetworkServices::requestUrlToCompleteMultipartUpload(const std::string& hostname,
                                                              const std::string& fileIdentifier,
                                                              const std::string& contentStoreUploadIdentifier,
                                                              const Session& session, float priority,
                                                              Completion<CompleteUploadUrlResponse> completion) {
    FakeCall call = makeCall(CallKind::requestUrlToCompleteMultipartUpload);
    call.hostname = hostname;
    call.fileIdentifier = fileIdentifier;
    call.contentStoreUploadIdentifier = contentStoreUploadIdentifier;
    call.session = session;
    call.priority = priority;
    record(std::move(call), std::move(completion));
}

void FakeNetworkServices::updateUpload(const std::string& hostname, const std::string& fileIdentifier,
                                       std::uint64_t uploadedFileSize, const Session& session, float priority,
                                       Completion<Nothing> completion) {
    FakeCall call = makeCall(CallKind::updateUpload);
    call.hostname = hostname;
    call.fileIdentifier = fileIdentifier;
    call.size = uploadedFileSize;
    call.session = session;
    call.priority = priority;
    record(std::move(call), std::move(completion));
}

void FakeNetworkServices::resetUpload(const std::string& hostname, const std::string& fileIdentifier,
                                      std::uint64_t fileSize, const Session& session, float priority,
                                      Completion<Nothing> completion) {
    FakeCall call = makeCall(CallKind::resetUpload);
    call.hostname = hostname;
    call.fileIdentifier = fileIdentifier;
    call.size = fileSize;
    call.session = session;
    call.priority = priority;
    record(std::move(call), std::move(completion));
}

void FakeNetworkServices::completeUpload(const std::string& hostname, const std::string& fileIdentifier,
                                         std::uint64_t fileSize,
                                         const std::optional<std::string>& contentStoreUploadIdentifier,
                                         const Session& session, float priority, Completion<Nothing> completion) {
    FakeCall call = makeCall(CallKind::completeUpload);
    call.hostname = hostname;
    call.fileIdentifier = fileIdentifier;
    call.size = fileSize;
    // Stays nullopt when the caller passed none, so a test can tell a missing id from an empty
    // one.
    call.contentStoreUploadIdentifier = contentStoreUploadIdentifier;
    call.session = session;
    call.priority = priority;
    record(std::move(call), std::move(completion));
}

void FakeNetworkServices::initiateMultipartUpload(const std::string& url, const Session& session, float priority,
                                                  Completion<InitiateMultipartUploadResponse> completion) {
    FakeCall call = makeCall(CallKind::initiateMultipartUpload);
    call.url = url;
    call.session = session;
    call.priority = priority;
    record(std::move(call), std::move(completion));
}

// The caller and the record share one task: the test reaches through call(index).task what the
// uploader does to it, and answering the call marks that same task completed.
std::shared_ptr<DataTask> FakeNetworkServices::uploadDirect(const std::string& url, const std::string& filePath,
                                                            std::uint64_t length, const Session& session,
                                                            float priority, Completion<Nothing> completion) {
    auto task = std::make_shared<FakeDataTask>();
    // The task takes later setPriority() calls, while the priority in the record stays the one
    // given at the start.
    task->setPriority(priority);
    FakeCall call = makeCall(CallKind::uploadDirect);
    call.url = url;
    call.filePath = filePath;
    call.size = length;
    call.session = session;
    call.priority = priority;
    // Must be set before record(), since the hook may answer the call there and takeCompletion()
    // then marks this task completed. The caller in that case receives a task that is already
    // completed.
    call.task = task;
    record(std::move(call), std::move(completion));
    return task;
}

std::shared_ptr<DataTask> FakeNetworkServices::uploadPart(const std::string& url, const Part& part,
                                                          const Session& session, float priority,
                                                          Completion<std::string> completion) {
    auto task = std::make_shared<FakeDataTask>();
    task->setPriority(priority);
    FakeCall call = makeCall(CallKind::uploadPart);
    call.url = url;
    call.part = part;
    // Path and size are copied out of the part so that description() and tests can read them as
    // they do for uploadDirect.
    call.filePath = part.path;
    call.size = part.size;
    call.session = session;
    call.priority = priority;
    call.task = task;
    record(std::move(call), std::move(completion));
    return task;
}

void FakeNetworkServices::completeMultipartUpload(const std::string& url,
                                                  const std::vector<PartNumberedEtag>& numberedEtags,
                                                  const Session& session, float priority,
                                                  Completion<Nothing> completion) {
    FakeCall call = makeCall(CallKind::completeMultipartUpload);
    call.url = url;
    call.numberedEtags = numberedEtags;
    call.session = session;
    call.priority = priority;
    record(std::move(call), std::move(completion));
}

// Replaces the previous hook; an empty function turns it off. A call that has already copied the
// old hook still runs the old one.
void FakeNetworkServices::setOnCall(std::function<void(std::size_t)> onCall) {
    std::lock_guard guard(lock_);
    onCall_ = std::move(onCall);
}

// Adds the call and its completion under one lock, so the two vectors keep equal length and no
// reader sees one without the other. The index is the length before the push: the first call gets
// 0, the second 1.
std::size_t FakeNetworkServices::recordStored(FakeCall call, Stored stored) {
    std::function<void(std::size_t)> onCall;
    std::size_t index;
    {
        std::lock_guard guard(lock_);
        index = calls_.size();
        calls_.push_back(std::move(call));
        completions_.push_back(std::move(stored));
        // Copied under the lock because setOnCall() may replace the member while the copy runs,
        // even from inside the hook itself.
        onCall = onCall_;
    }
    // Outside the lock: the hook may answer the call, which may record more.
    if (onCall) onCall(index);
    return index;
}

std::size_t FakeNetworkServices::callCount() const {
    std::lock_guard guard(lock_);
    return calls_.size();
}

FakeCall FakeNetworkServices::call(std::size_t index) const {
    std::lock_guard guard(lock_);
    if (index >= calls_.size()) throw std::logic_error("FakeNetworkServices: no call " + std::to_string(index));
    return calls_[index];
}

std::vector<FakeCall> FakeNetworkServices::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

// Indexes come out in rising order, oldest call first, which last() relies on.
std::vector<std::size_t> FakeNetworkServices::indexesOf(CallKind kind) const {
    std::lock_guard guard(lock_);
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < calls_.size(); ++i)
        if (calls_[i].kind == kind) indexes.push_back(i);
    return indexes;
}

std::size_t FakeNetworkServices::last(CallKind kind) const {
    // Takes no lock here: indexesOf() locks the mutex itself, and locking it twice on one thread
    // is not allowed.
    auto indexes = indexesOf(kind);
    if (indexes.empty()) throw std::logic_error("FakeNetworkServices: no call of kind " + callKindName(kind));
    return indexes.back();
}

std::vector<std::size_t> FakeNetworkServices::pending() const {
    std::lock_guard guard(lock_);
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < calls_.size(); ++i)
        if (!calls_[i].completed) indexes.push_back(i);
    return indexes;
}

std::string FakeNetworkServices::transcript() const {
    std::lock_guard guard(lock_);
    std::string text;
    for (std::size_t i = 0; i < calls_.size(); ++i) text += std::to_string(i) + ": " + calls_[i].description() + "\n";
    return text;
}

// Claims the call for one answer. Both checks come before any change, so an unknown index or a
// second answer throws and leaves the records as they were.
FakeNetworkServices::Stored FakeNetworkServices::takeCompletion(std::size_t index) {
    std::lock_guard guard(lock_);
    if (index >= calls_.size()) throw std::logic_error("FakeNetworkServices: no call " + std::to_string(index));
    if (calls_[index].completed)
        throw std::logic_error("FakeNetworkServices: call " + std::to_string(index) + " answered twice");
    // Set before the completion runs, so code that the completion calls already finds this call
    // missing from pending().
    calls_[index].completed = true;
    // Happens for a success, a failure and a cancel alike, and at once even when delivery goes
    // through the main queue. A later cancel() on the task is counted but leaves its state
    // completed.
    if (calls_[index].task) calls_[index].task->setState(DataTask::State::completed);
    // An answered call lets go of its completion, as a finished request does.
    return std::exchange(completions_[index], Stored{});
}

void FakeNetworkServices::forgetUnanswered() {
    // Declared outside the locked block so that it is destroyed after the guard. A destructor that
    // came back into these services under the lock would block on the mutex. The calls stay listed
    // as pending but have no completion left to run, so this belongs at the end of a test.
    std::vector<Stored> dropped;
    {
        std::lock_guard guard(lock_);
        // Destroyed outside the lock: the last reference to an uploader may go with them.
        for (Stored& stored : completions_) dropped.push_back(std::exchange(stored, Stored{}));
    }
}

// Needs no result type because record() already wrapped the typed completion in a function that
// takes a Failure. The lambda is mutable so that it can move its captured failure out.
void FakeNetworkServices::fail(std::size_t index, UploadError error, Delivery delivery,
                               std::optional<brv::http::Response> response) {
    auto stored = takeCompletion(index);
    deliver([fn = stored.failed,
             failure = Failure{std::move(error), std::move(response)}]() mutable { fn(std::move(failure)); },
            delivery);
}

// Answers the call as cancelled. It does not go through the task's cancel(), so the task's cancel
// count stays as it was.
void FakeNetworkServices::cancel(std::size_t index, Delivery delivery) {
    auto stored = takeCompletion(index);
    deliver(stored.cancelled, delivery);
}

// A synchronous delivery has run the completion, and any calls it made, before the answering
// method returns. With the main queue the completion waits until that queue runs, for example in
// drainMainQueue().
void FakeNetworkServices::deliver(std::function<void()> fn, Delivery delivery) {
    if (delivery == Delivery::synchronous)
        fn();
    else
        brv::dispatch::mainQueue().async(std::move(fn));
}

}  // namespace brivarod::test
