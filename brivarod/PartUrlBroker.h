#pragma once

// The pre-signed URLs that the parts of one file ask for, asked of the server
// in batches: a part that asks while a request including it is on its way
// waits for that request's answer instead of making another. Owned by the
// file uploader and used on the main queue only, like the uploader itself.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "brivarod/Logger.h"
#include "brivarod/Networking/NetworkResult.h"
#include "brivarod/Networking/Services/UploadService.h"
#include "brivarod/PartUploader.h"

namespace brivarod {

class PartUrlBroker {
public:
    using Parts = std::vector<std::shared_ptr<PartUploader>>;

    // True when a request on its way includes `asker` already: the asker
    // then waits for its answer.
    bool joinRequestOnItsWay(const std::shared_ptr<PartUploader>& asker);
    // Otherwise the batch to ask for now that `asker` asks: the asker first,
    // then up to `limit` in all of `parts` that still need a URL and are not
    // asked for yet.
    Parts batchFor(const std::shared_ptr<PartUploader>& asker, const Parts& parts, long long limit);
    // The answer to `batch` arrived for the requests kept here: its parts
    // leave the broker whatever the answer, or they could never ask again.
    // The ones among them that had asked come back.
    Parts settle(const Parts& batch);
    // Forgets every request on its way: their answers will be dropped, and a
    // part that asks again makes a new one.
    void forget();

    // Hands a successful answer out: each part of `batch` that it names gets
    // its URL (posted); a part that asked and got none gets an error, or it
    // would wait for ever. A failure goes to the parts that asked; the others
    // ask again when they start.
    static void handOut(const Parts& batch, const Parts& asked, const NetworkResult<PartUrlsResponse>& result,
                        const Logger& log, const std::string& path);
    // "1,2,3": the parts' numbers in ascending order.
    static std::string numbersText(const Parts& parts, const char* separator);

private:
    struct Identity {
        std::size_t operator()(const std::shared_ptr<PartUploader>& p) const { return p->identityHash(); }
        bool operator()(const std::shared_ptr<PartUploader>& a, const std::shared_ptr<PartUploader>& b) const {
            return a->sameIdentity(*b);
        }
    };
    using PartSet = std::unordered_set<std::shared_ptr<PartUploader>, Identity, Identity>;

    PartSet partUploadersThatHaveRequestedSignedUrls_;
    PartSet partUploadersWeAreRequestingSignedUrlsFor_;
};

}  // namespace brivarod
