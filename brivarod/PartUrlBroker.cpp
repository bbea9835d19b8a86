/*
 * Tracks which parts are in a URL request on its way and, in a second set, which of them asked for
 * themselves. batchFor() fills both, joinRequestOnItsWay() adds a late asker to the second, and
 * settle() empties both of a batch and returns its askers, which handOut() then needs. The
 * difference decides who hears of a failure: a part that was merely taken along gets a URL if
 * there is one, but no error. Parts are told apart by their identity, not by their pointer.
 */
#include "brivarod/PartUrlBroker.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <variant>

#include "brivarod/Extensions/StringAdditions.h"

namespace brivarod {

namespace {

// The answer as logged: indexes and URLs, the URLs without their signatures.
std::string describePartUrls(const PartUrlsResponse& response) {
    std::string text = "[";
    for (std::size_t i = 0; i < response.uploadPartUrls.size(); ++i) {
        const auto& entry = response.uploadPartUrls[i];
        if (i) text += ", ";
        text += std::to_string(entry.index) + ": " + urlWithoutQuery(entry.uploadPartUrl.url);
    }
    return text + "]";
}

// Entries are matched by part number, so their order in the answer is free and numbers outside the
// batch are passed over. With batch 1, 2, 3, askers 1 and 3, and an answer for 2 and 1, parts 2
// and 1 get URLs and part 3 gets an error.
void handOutUrls(const PartUrlBroker::Parts& batch, const PartUrlBroker::Parts& asked, const PartUrlsResponse& response,
                 const Logger& log) {
    log.log(LogType::Default, "Received part urls: %s", describePartUrls(response).c_str());
    std::set<std::int64_t> answered;
    for (const auto& entry : response.uploadPartUrls) {
        for (const auto& member : batch) {
            // If the answer names a number twice, the first URL counts and the second is ignored.
            if (member->part().number != entry.index || answered.count(entry.index)) continue;
            answered.insert(entry.index);
            member->receiveUrl(entry.uploadPartUrl.url);
        }
    }
    // Only askers are checked here. A part taken along without a URL is not waiting for one, so an
    // error would fail it for nothing.
    for (const auto& member : asked) {
        if (answered.count(member->part().number)) continue;
        member->receiveError(
            FileUploaderError{FileUploaderError::Kind::interruptedNetworkError,
                              "Signed url missing from answer for part " + std::to_string(member->part().number)});
    }
}

void handOutFailure(const PartUrlBroker::Parts& batch, const PartUrlBroker::Parts& asked, const Failure& failure,
                    const Logger& log, const std::string& path) {
    log.log(LogType::Default, "Failed to fetch part urls: error: %s", describe(failure.error).c_str());
    PartUrlBroker::Parts notAsked;
    // Comparing pointers is enough here, since settle() copied the askers out of this same batch.
    for (const auto& member : batch)
        if (std::find(asked.begin(), asked.end(), member) == asked.end()) notAsked.push_back(member);
    if (!asked.empty()) {
        log.log(LogType::Default, "Failed to fetch part urls. Sending error to part uploaders: %s, for file: %s",
                PartUrlBroker::numbersText(asked, ", ").c_str(), path.c_str());
        for (const auto& member : asked) member->receiveError(failure.error);
    }
    if (!notAsked.empty())
        log.log(LogType::Default, "Failed to fetch part urls. Not sending error to part uploaders: %s, for file: %s",
                PartUrlBroker::numbersText(notAsked, ", ").c_str(), path.c_str());
}

}  // namespace

// Marking the asker matters when its batch was started by another part: from now on it also
// receives the error if the request fails.
bool PartUrlBroker::joinRequestOnItsWay(const std::shared_ptr<PartUploader>& asker) {
    if (!partUploadersWeAreRequestingSignedUrlsFor_.count(asker)) return false;
    partUploadersThatHaveRequestedSignedUrls_.insert(asker);
    return true;
}

PartUrlBroker::Parts PartUrlBroker::batchFor(const std::shared_ptr<PartUploader>& asker, const Parts& parts,
                                             long long limit) {
    // The asker is in the batch whatever the limit, and counts towards it. With a limit of 3,
    // parts 1 to 5 all in need of a URL and 4 asking, the batch is 4, 1, 2.
    Parts batch{asker};
    for (const auto& other : parts) {
        if (static_cast<long long>(batch.size()) >= limit) break;
        // The asker is already in, and a part in another request will get its URL from there.
        if (other->sameIdentity(*asker) || !other->needsSignedUrl() ||
            partUploadersWeAreRequestingSignedUrlsFor_.count(other))
            continue;
        batch.push_back(other);
    }
    // The whole batch is marked as on its way, but only the asker as having asked; the others join
    // if they ask before the answer comes.
    for (const auto& member : batch) partUploadersWeAreRequestingSignedUrlsFor_.insert(member);
    partUploadersThatHaveRequestedSignedUrls_.insert(asker);
    return batch;
}

// Membership among the askers must be read before the part is erased from that set.
PartUrlBroker::Parts PartUrlBroker::settle(const Parts& batch) {
    Parts asked;
    for (const auto& member : batch) {
        if (partUploadersThatHaveRequestedSignedUrls_.count(member)) asked.push_back(member);
        partUploadersWeAreRequestingSignedUrlsFor_.erase(member);
        partUploadersThatHaveRequestedSignedUrls_.erase(member);
    }
    return asked;
}

// Both sets go together: a part left in the second one would be taken for waiting on an answer
// that is dropped, and could not start a new request.
void PartUrlBroker::forget() {
    partUploadersThatHaveRequestedSignedUrls_.clear();
    partUploadersWeAreRequestingSignedUrlsFor_.clear();
}

void PartUrlBroker::handOut(const Parts& batch, const Parts& asked, const NetworkResult<PartUrlsResponse>& result,
                            const Logger& log, const std::string& path) {
    // A cancelled result matches neither branch, so nothing is handed out for it.
    if (const auto* success = std::get_if<Success<PartUrlsResponse>>(&result))
        handOutUrls(batch, asked, success->value, log);
    else if (const auto* failure = std::get_if<Failure>(&result))
        handOutFailure(batch, asked, *failure, log, path);
}

// Sorts a copy of the numbers and leaves the parts in their order; no parts give an empty text.
std::string PartUrlBroker::numbersText(const Parts& parts, const char* separator) {
    std::vector<std::int64_t> numbers;
    numbers.reserve(parts.size());
    for (const auto& p : parts) numbers.push_back(p->part().number);
    std::sort(numbers.begin(), numbers.end());
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i) text += separator;
        text += std::to_string(numbers[i]);
    }
    return text;
}

}  // namespace brivarod
