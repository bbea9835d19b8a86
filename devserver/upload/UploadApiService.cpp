/*
 * Answers the three POST calls of the upload API and keeps one record per FileID in uploads_. A
 * client first calls initiate, which picks a single PUT or a multipart upload; signedUrls then
 * hands out part URLs and later the completion URL, and update takes progress, reset, cancel and
 * completion. Every call passes the sign-in check and the body checks before a record is touched.
 * The records are shared between requests under mutex_, so handlers copy out what they need and
 * talk to the store after releasing it. Bytes never pass through here: the client sends them to
 * the store with the signed URLs.
 */
#include "devserver/upload/UploadApiService.h"

#include "devserver/Services.h"
#include "devserver/upload/UploadWire.h"

#include "Groundwork/BRVLog.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

using namespace groundwork;

namespace devserver {
namespace upload {

namespace {

// Routes, all POST with a JSON body. The three reset/progress/completion calls
// share one path and differ in their flags.
struct RouteEntry {
    // Only the last path segment; registerRoutes puts the base path in front and escapes it.
    const char* path;  // below UploadApiService::kBasePath
    const char* routeName;
    // A pointer to a member function, so it has to be called on a service object, which the lambda
    // in registerRoutes does.
    void (UploadApiService::*handler)(const Request&, Response&, Exchange&);
};

// Handed to presign for the single PUT, the part PUTs and the completion POST. The multipart start
// passes an empty content type instead.
const char* const kOctetStream = "application/octet-stream";

}  // namespace

// Completes the type the header only declares. Holding one means authenticate has accepted the
// request's cookie, which is why the methods that change a record ask for it.
struct UploadApiService::Caller {
    User user;
};

// A fallback of -1 stands for absent or malformed, so a real 0 can be told apart from no value.
// Threshold 0 is accepted and sends every non-empty file in parts; completionMd5MaxBytes 0 leaves
// the MD5 to empty files only.
UploadApiOptions UploadApiOptions::fromFixture(const QJsonObject& raw) {
    UploadApiOptions options;
    QJsonObject own = raw.value("upload").toObject();
    qint64 threshold = own.value("multipartThreshold").toInteger(-1);
    if (threshold >= 0) options.multipartThreshold = static_cast<std::uint64_t>(threshold);
    // Unlike the two sizes, 0 is turned down here and the default stays, since a URL valid for no
    // time could not be used.
    qint64 validity = own.value("urlValiditySeconds").toInteger(-1);
    if (validity > 0) options.urlValidity = std::chrono::seconds(validity);
    qint64 md5Limit = own.value("completionMd5MaxBytes").toInteger(-1);
    if (md5Limit >= 0) options.completionMd5MaxBytes = static_cast<std::uint64_t>(md5Limit);
    return options;
}

// The context and the clock are kept by reference, so both must outlive the service. The options
// are copied.
UploadApiService::UploadApiService(ServiceContext& context, brv::Clock& clock, UploadApiOptions options)
    : context_(context), clock_(clock), options_(options) {
    // Deliveries the fixture declares: its own list under "upload", and a
    // "deliveryId" on a seeded session.
    auto addDelivery = [this](const QJsonObject& object, const char* idName, const char* sessionName) {
        std::string id = object.value(QLatin1String(idName)).toString().toStdString();
        // An entry without a well-formed GUID is passed over silently; this also covers seeded
        // sessions that have no "deliveryId".
        if (!isGuid(id)) return;
        // Members missing from the fixture become empty text. An empty ownerUserId makes initiate
        // skip its owner check, so such a delivery is open to any signed-in user.
        Delivery delivery{id, object.value(QLatin1String(sessionName)).toString().toStdString(),
                          object.value("ownerUserId").toString().toStdString()};
        // Stored under the lower-case id because findDelivery looks it up that way. A later entry
        // with the same id replaces an earlier one.
        fixtureDeliveries_[lowerCase(id)] = delivery;
    };
    // The upload list is read first, so a seeded session with the same delivery id wins over it.
    for (const QJsonValue& value : context.fixture.raw.value("upload").toObject().value("deliveries").toArray())
        addDelivery(value.toObject(), "id", "sessionId");
    for (const QJsonValue& value : context.fixture.raw.value("sessions").toArray())
        addDelivery(value.toObject(), "deliveryId", "id");
}

void UploadApiService::registerRoutes(Router& router) {
    // Static, so the table and the path texts in it last for the whole run.
    static const RouteEntry routes[] = {
        {"initiate", "upload.initiate", &UploadApiService::initiate},
        {"SignedUrls", "upload.signedUrls", &UploadApiService::signedUrls},
        {"update", "upload.update", &UploadApiService::update},
    };
    for (const RouteEntry& route : routes) {
        // Route patterns are regular expressions: the dot of "v1.0" must match a dot only.
        std::string pattern;
        // Turns "v1.0-beta" into "v1\.0-beta". The dot is the only special character handled, so a
        // new path with other regular expression characters would need more escaping here.
        for (char c : std::string(kBasePath) + route.path) {
            if (c == '.') pattern += '\\';
            pattern += c;
        }
        // Copied into a local so that the lambda holds the member pointer itself and no reference
        // to the loop variable.
        auto handler = route.handler;
        router.post(pattern, route.routeName,
                    [this, handler](const Request& request, Response& response, Exchange& exchange) {
                        (this->*handler)(request, response, exchange);
                    });
        // The API takes POST only; any other method is named in the reply.
        Handler wrongMethod = [this](const Request& request, Response& response, Exchange& exchange) {
            // HTTP requires a 405 reply to list the methods that are allowed.
            response.set_header("Allow", "POST");
            refuse(response, exchange, 405, kInvalidParameter, "method " + request.method + " is not allowed here");
        };
        // The same pattern is registered for each of these methods, so a GET on a known path gets
        // a JSON refusal that names the method.
        router.get(pattern, "upload.methodNotAllowed", wrongMethod);
        router.put(pattern, "upload.methodNotAllowed", wrongMethod);
        router.del(pattern, "upload.methodNotAllowed", wrongMethod);
    }
}

// --- initiate ----------------------------------------------------------------

void UploadApiService::initiate(const Request& request, Response& response, Exchange& exchange) {
    exchange.note("operation", "initiate");
    std::optional<Caller> caller = authenticate(request, response, exchange);
    if (!caller) return;
    std::optional<QJsonObject> body = jsonBody(request, response, exchange);
    if (!body) return;

    // The reader keeps its first problem and later reads then return nothing, so one ok() check
    // after all reads is enough. The required values may be dereferenced only after that check.
    BodyReader reader(*body);
    std::optional<std::string> deliveryId = reader.text("SessionID", true);
    std::optional<std::string> filePath = reader.text("FilePath", true);
    std::optional<std::uint64_t> size = reader.byteCount("FinalizedFileSize", false);
    if (!reader.ok()) return refuse(response, exchange, 400, kInvalidParameter, reader.problem());
    // Form checks come before any lookup, because the id and the path both become part of the
    // object key below.
    if (!isGuid(*deliveryId)) return refuse(response, exchange, 400, kInvalidParameter, "SessionID is not a GUID");
    if (!isSafeFilePath(*filePath))
        return refuse(response, exchange, 400, kInvalidParameter, "FilePath is not a relative file path");
    exchange.note("deliveryId", *deliveryId);

    std::optional<Delivery> delivery = findDelivery(*deliveryId, exchange);
    // This refusal goes out with status 200 and an "Error" object in the body, so the HTTP status
    // alone does not tell the client whether the call worked.
    if (!delivery) return refuse(response, exchange, 200, kSessionNotFound, "no such delivery");
    // User ids are compared without regard to case here, as the owner may come from hand-written
    // fixture text.
    if (!delivery->ownerUserId.empty() && lowerCase(delivery->ownerUserId) != lowerCase(caller->user.userId))
        return refuse(response, exchange, 200, kUnauthorized, "the delivery belongs to another user");

    // A multipart upload of the same file whose store upload id we know goes on
    // where it stopped; anything else starts a new upload record.
    FileUpload chosen;
    bool resume = false;
    {
        // Held across both the search and the insertion, so the map cannot change under the loop.
        // The result is a copy, which the rest of the method can use without the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, upload] : uploads_) {
            // An upload for which no part URL was ever requested has no store id yet and is not
            // resumed; a second initiate then makes a second record with the same key. The sizes
            // compare as optionals: two absent sizes match, while an absent one differs from 0.
            if (upload.state == FileUpload::State::open && upload.multipart && !upload.storageUploadId.empty() &&
                lowerCase(upload.deliveryId) == lowerCase(*deliveryId) && upload.filePath == *filePath &&
                upload.userId == caller->user.userId && upload.size == size) {
                chosen = upload;
                resume = true;
                break;
            }
        }
        if (!resume) {
            // newGuid gives upper-case text, so the FileID can serve directly as the key of
            // uploads_, which the other methods search with upperCase().
            chosen.fileId = newGuid();
            chosen.deliveryId = *deliveryId;
            chosen.userId = caller->user.userId;
            chosen.filePath = *filePath;
            // The delivery id is lower-cased so that the same file gets the same key however the
            // client spelled the GUID. isSafeFilePath has ruled out ".." and empty components,
            // which keeps the key below the delivery's prefix.
            chosen.key = lowerCase(*deliveryId) + "/" + *filePath;
            // The limit itself still goes whole: with the default threshold, 5242880 bytes take a
            // single PUT and 5242881 bytes go in parts.
            chosen.size = size;
            // Without a declared size only parts can carry the file.
            chosen.multipart = !size || *size > options_.multipartThreshold;
            uploads_[chosen.fileId] = chosen;
        }
    }

    QJsonObject answer{{"FileID", QString::fromStdString(chosen.fileId)}, {"UseMultiPartUpload", chosen.multipart}};
    // A resumed upload takes this branch as well and gets a fresh start URL next to the upload id
    // it can go on with.
    if (chosen.multipart) {
        // The client starts a multipart upload with a bare POST: no body and
        // no content type.
        std::string url = context_.store.presign("POST", chosen.key, "", {{"uploads", ""}}, validity());
        answer.insert("SignedUrl", signedUrlObject(url, "POST", expiration()));
    } else {
        // One PUT carries the entire file, so there is no store upload id and signedUrls refuses
        // this FileID later on.
        std::string url = context_.store.presign("PUT", chosen.key, kOctetStream, {}, validity());
        answer.insert("SignedUrl", signedUrlObject(url, "PUT", expiration()));
    }
    // Present only on a resume. Its presence tells the client that the store already has a
    // multipart upload for this file.
    if (resume) answer.insert("ContentStoreUploadID", QString::fromStdString(chosen.storageUploadId));

    exchange.note("fileId", chosen.fileId);
    exchange.note("uploadMethod", resume ? "resumeMultipart" : chosen.multipart ? "multipart" : "direct");
    BRVLog("Upload API: %s file %s of delivery %s as %s", resume ? "resumed" : "initiated", chosen.fileId.c_str(),
           chosen.deliveryId.c_str(), chosen.multipart ? "multipart upload" : "single PUT");
    reply(response, 200, answer);
}

// --- SignedUrls ----------------------------------------------------------------

void UploadApiService::signedUrls(const Request& request, Response& response, Exchange& exchange) {
    // The query decides between part URLs (none) and the completion URL
    // ("include=complete"); nothing else is understood.
    bool completion = false;
    // The size test also refuses "include=complete" given twice, as repeated names are separate
    // entries in params. With no query at all the loop does not run and part URLs are meant.
    for (const auto& [name, value] : request.params) {
        if (name == "include" && value == "complete" && request.params.size() == 1)
            completion = true;
        else
            return refuse(response, exchange, 400, kInvalidParameter, "unexpected query parameter");
    }
    exchange.note("operation", completion ? "completeUrl" : "partUrls");
    std::optional<Caller> caller = authenticate(request, response, exchange);
    if (!caller) return;
    std::optional<QJsonObject> body = jsonBody(request, response, exchange);
    if (!body) return;

    BodyReader reader(*body);
    std::optional<std::string> fileId = reader.text("FileID", true);
    std::optional<std::string> uploadId = reader.text("UploadID", true);
    // A completion request does not read "ChunkIndexes", so a value sent along with it is neither
    // checked nor used.
    std::optional<std::string> chunks = completion ? std::nullopt : reader.text("ChunkIndexes", true);
    if (!reader.ok()) return refuse(response, exchange, 400, kInvalidParameter, reader.problem());
    if (!isGuid(*fileId)) return refuse(response, exchange, 400, kInvalidParameter, "FileID is not a GUID");
    // The id is checked for form before it is stored in the record and put into the query of
    // signed URLs.
    if (!isStorageUploadId(*uploadId))
        return refuse(response, exchange, 400, kInvalidParameter, "UploadID is not a multipart upload id");
    exchange.note("fileId", *fileId);

    std::vector<int> numbers;
    if (!completion) {
        std::optional<std::vector<int>> parsed = parseChunkIndexes(*chunks);
        if (!parsed)
            return refuse(response, exchange, 200, kInvalidParameter, "ChunkIndexes is not a list of part numbers");
        numbers = *parsed;
        // Sorting puts the smallest and the largest number at the ends for the range check below,
        // and lets unique() drop repeats: "3,1,3" becomes 1, 3 and yields two URLs.
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    }

    // Copied out of the record under the lock, so signing can run after the lock is gone and needs
    // no pointer into uploads_.
    std::string key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The pointer is good only while the lock is held. On null the refusal is already in the
        // response, so nothing more may be written to it.
        FileUpload* found = openUploadOf(*caller, *fileId, Change::sending, response, exchange);
        if (!found) return;
        FileUpload& upload = *found;
        if (!upload.multipart)
            return refuse(response, exchange, 200, kInvalidParameter, "the upload is a single PUT, it has no parts");
        // Before the first part request the record has no id and any well-formed one is accepted.
        // From then on only that id fits, until a reset clears it.
        if (!upload.storageUploadId.empty() && upload.storageUploadId != *uploadId)
            return refuse(response, exchange, 200, kUploadNotFound, "UploadID is not this file's multipart upload");

        if (completion) {
            // A completion URL makes sense only after part URLs were handed out; completeUpload
            // later insists that this flag is set.
            if (upload.storageUploadId.empty() || upload.signedParts.empty())
                return refuse(response, exchange, 200, kInvalidParameter, "no part of the upload was ever signed");
            upload.completionUrlIssued = true;
        } else {
            int highest = upload.maxPartNumber();
            // front() and back() need a non-empty list, which holds because parseChunkIndexes
            // never returns an empty one. The check precedes both changes below, so a refused
            // request leaves the record as it was.
            if (numbers.front() < 1 || numbers.back() > highest)
                return refuse(response, exchange, 200, kInvalidParameter,
                              "part number out of range 1.." + std::to_string(highest));
            // The first part URL request tells us the store's upload id.
            upload.storageUploadId = *uploadId;
            upload.signedParts.insert(numbers.begin(), numbers.end());
        }
        key = upload.key;
    }

    QJsonObject answer;
    if (completion) {
        std::string url = context_.store.presign("POST", key, kOctetStream, {{"uploadId", *uploadId}}, validity());
        answer.insert("CompleteUploadUrl", signedUrlObject(url, "POST", expiration()));
    } else {
        QJsonArray entries;
        // Taken once, so all parts of one answer state the same expiration.
        std::string expires = expiration();
        for (int number : numbers) {
            std::string url =
                context_.store.presign("PUT", key, kOctetStream,
                                       {{"partNumber", std::to_string(number)}, {"uploadId", *uploadId}}, validity());
            // "Index" carries the part number, which lets the client match URLs to parts; the
            // entries come in ascending order, not in the order asked for.
            entries.append(QJsonObject{{"Index", number}, {"UploadPartUrl", signedUrlObject(url, "PUT", expires)}});
        }
        answer.insert("UploadPartUrls", entries);
        exchange.note("parts", std::to_string(numbers.size()));
    }
    reply(response, 200, answer);
}

// --- update: reset, progress, cancel, completion --------------------------------

void UploadApiService::update(const Request& request, Response& response, Exchange& exchange) {
    exchange.note("operation", "update");
    // Checked before the sign-in, so a stray query gets 400 even from a client that is not signed
    // in.
    if (!request.params.empty())
        return refuse(response, exchange, 400, kInvalidParameter, "unexpected query parameter");
    std::optional<Caller> caller = authenticate(request, response, exchange);
    if (!caller) return;
    std::optional<QJsonObject> body = jsonBody(request, response, exchange);
    if (!body) return;

    BodyReader reader(*body);
    std::optional<std::string> fileId = reader.text("FileID", true);
    std::optional<std::uint64_t> uploaded = reader.byteCount("UploadedFileSize", true);
    std::optional<std::uint64_t> finalized = reader.byteCount("FinalizedFileSize", false);
    // An absent flag counts as false. A flag of the wrong type also gives false here, but the ok()
    // check below then refuses the request.
    bool complete = reader.flag("IsComplete", false).value_or(false);
    bool cancelled = reader.flag("IsCancelled", false).value_or(false);
    bool reset = reader.flag("ResetUploadID", false).value_or(false);
    std::optional<std::string> uploadId = reader.text("UploadID", false);
    if (!reader.ok()) return refuse(response, exchange, 400, kInvalidParameter, reader.problem());
    if (!isGuid(*fileId)) return refuse(response, exchange, 400, kInvalidParameter, "FileID is not a GUID");
    if (uploadId && !isStorageUploadId(*uploadId))
        return refuse(response, exchange, 400, kInvalidParameter, "UploadID is not a multipart upload id");
    // Each flag counts as 0 or 1, so a sum of 2 or 3 means conflicting requests. No flag at all is
    // a plain progress report.
    if (int(complete) + int(cancelled) + int(reset) > 1)
        return refuse(response, exchange, 400, kInvalidParameter,
                      "IsComplete, IsCancelled and ResetUploadID exclude each other");
    exchange.note("fileId", *fileId);

    if (reset) {
        if (!finalized)
            return refuse(response, exchange, 400, kInvalidParameter, "missing member \"FinalizedFileSize\"");
        return resetUpload(*fileId, response, exchange, *caller);
    }
    // At most one flag is set by now, so the order of these branches does not matter.
    if (cancelled) return cancelUpload(*fileId, response, exchange, *caller);
    if (complete) return completeUpload(*fileId, *uploaded, finalized, uploadId, response, exchange, *caller);
    reportProgress(*fileId, *uploaded, finalized, response, exchange, *caller);
}

// Returns a pointer into uploads_, so the caller must keep mutex_ locked for as long as it uses
// the result. completeUpload does its own lookup instead, because it lets go of the lock halfway.
FileUpload* UploadApiService::openUploadOf(const Caller& caller, const std::string& fileId, Change change,
                                           Response& response, Exchange& exchange) {
    auto it = uploads_.find(upperCase(fileId));
    // For part URLs and progress a cancelled upload gets the same answer as an unknown FileID.
    // Cancelling and resetting still find it.
    if (it == uploads_.end() || (change == Change::sending && it->second.state == FileUpload::State::cancelled)) {
        refuse(response, exchange, 200, kUploadNotFound, "no such upload");
        return nullptr;
    }
    FileUpload& upload = it->second;
    if (upload.userId != caller.user.userId) {
        refuse(response, exchange, 200, kUnauthorized, "the upload belongs to another user");
        return nullptr;
    }
    // Only a reset may reopen a finished upload. The distinct message lets a reader of the reply
    // tell this case from an unknown FileID, as both use the same error code.
    if (upload.state == FileUpload::State::complete && change != Change::resetting) {
        refuse(response, exchange, 200, kUploadNotFound, kAlreadyComplete);
        return nullptr;
    }
    return &upload;
}

// The record keeps its FileID, key, size and kind of upload. Since the store id is cleared, the
// next part URL request may bring a new one for the same FileID. Only the record changes; no call
// goes to the store.
void UploadApiService::resetUpload(const std::string& fileId, Response& response, Exchange& exchange,
                                   const Caller& caller) {
    exchange.note("operation", "reset");
    std::lock_guard<std::mutex> lock(mutex_);
    FileUpload* found = openUploadOf(caller, fileId, Change::resetting, response, exchange);
    if (!found) return;
    FileUpload& upload = *found;
    // Forgetting the store's upload id makes the next initiate start afresh.
    upload.storageUploadId.clear();
    upload.signedParts.clear();
    upload.completionUrlIssued = false;
    upload.uploadedBytes = 0;
    upload.state = FileUpload::State::open;
    reply(response, 200, QJsonObject{});
}

void UploadApiService::reportProgress(const std::string& fileId, std::uint64_t uploaded,
                                      std::optional<std::uint64_t> finalized, Response& response, Exchange& exchange,
                                      const Caller& caller) {
    exchange.note("operation", "progress");
    std::lock_guard<std::mutex> lock(mutex_);
    FileUpload* found = openUploadOf(caller, fileId, Change::sending, response, exchange);
    if (!found) return;
    FileUpload& upload = *found;
    // The size in this request comes first, then the one from initiate. If neither is known, any
    // progress value is accepted.
    std::optional<std::uint64_t> size = finalized ? finalized : upload.size;
    // With a known size of 100, a report of 100 passes and 120 is refused. A request that names
    // another size than initiate did is refused too, whatever its progress.
    if ((finalized && upload.size && *finalized != *upload.size) || (size && uploaded > *size))
        return refuse(response, exchange, 200, kInvalidParameter, "UploadedFileSize exceeds the file's size");
    // Overwrites the earlier value and does not add to it, so the client reports a running total,
    // which may also go down.
    upload.uploadedBytes = uploaded;
    exchange.note("uploadedBytes", std::to_string(uploaded));
    reply(response, 200, QJsonObject{});
}

// Repeating a cancel succeeds again. The record stays in uploads_, but initiate resumes only open
// uploads, so the same file then gets a new FileID. No request goes to the store.
void UploadApiService::cancelUpload(const std::string& fileId, Response& response, Exchange& exchange,
                                    const Caller& caller) {
    exchange.note("operation", "cancel");
    std::lock_guard<std::mutex> lock(mutex_);
    FileUpload* found = openUploadOf(caller, fileId, Change::cancelling, response, exchange);
    if (!found) return;
    FileUpload& upload = *found;
    upload.state = FileUpload::State::cancelled;
    reply(response, 200, QJsonObject{});
}

// Works in three steps: copy and check the record, ask the store without the lock, then lock again
// and write the result. An upload that is already complete is not refused but checked again, so a
// client that missed the first reply can repeat the call.
void UploadApiService::completeUpload(const std::string& fileId, std::uint64_t uploaded,
                                      std::optional<std::uint64_t> finalized,
                                      const std::optional<std::string>& uploadId, Response& response,
                                      Exchange& exchange, const Caller& caller) {
    exchange.note("operation", "complete");
    if (!finalized) return refuse(response, exchange, 400, kInvalidParameter, "missing member \"FinalizedFileSize\"");
    // A completion must claim that every byte was sent; the claim is then compared with the store
    // below.
    if (uploaded != *finalized)
        return refuse(response, exchange, 400, kInvalidParameter,
                      "UploadedFileSize differs from FinalizedFileSize in a completion");

    FileUpload snapshot;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = uploads_.find(upperCase(fileId));
        if (it == uploads_.end() || it->second.state == FileUpload::State::cancelled)
            return refuse(response, exchange, 200, kUploadNotFound, "no such upload");
        // A full copy, because a pointer into the map must not be used once the lock is released.
        snapshot = it->second;
    }
    if (snapshot.userId != caller.user.userId)
        return refuse(response, exchange, 200, kUnauthorized, "the upload belongs to another user");
    // An upload initiated without a size passes here, and the stored object's size alone decides.
    // After a completion the record has a size, so a repeated call must declare the same one.
    if (snapshot.size && *snapshot.size != *finalized)
        return refuse(response, exchange, 200, kInvalidParameter,
                      "FinalizedFileSize differs from the size the upload was initiated with");
    if (!snapshot.multipart && uploadId)
        return refuse(response, exchange, 200, kInvalidParameter, "a single-PUT upload has no UploadID");
    if (snapshot.multipart) {
        // "UploadID" is optional for update as a whole, so the need for it with multipart uploads
        // is enforced here.
        if (!uploadId) return refuse(response, exchange, 200, kInvalidParameter, "missing member \"UploadID\"");
        if (snapshot.storageUploadId.empty() || snapshot.storageUploadId != *uploadId)
            return refuse(response, exchange, 200, kUploadNotFound, "UploadID is not this file's multipart upload");
        // Parts 1..n must all have been signed, and the completion URL asked
        // for: otherwise the client cannot have completed the upload in the store.
        bool contiguous = !snapshot.signedParts.empty() &&
                          *snapshot.signedParts.rbegin() == static_cast<int>(snapshot.signedParts.size());
        // The set holds distinct numbers from 1 up, so its largest equals its count only without
        // gaps: 1, 2, 3 gives 3 and 3, while 1, 3 gives 3 and 2 and is refused.
        if (!contiguous)
            return refuse(response, exchange, 200, kInvalidParameter, "some parts of the upload were never signed");
        if (!snapshot.completionUrlIssued)
            return refuse(response, exchange, 200, kInvalidParameter,
                          "the multipart upload's completion URL was never asked for");
    }

    // Ask the store without holding the lock: the store is another process.
    // The size check stays for every object (it catches a short part or a
    // broken PUT); the MD5 means reading the whole object back, which for a
    // large one costs the store as much as receiving it did, so it is taken
    // only up to completionMd5MaxBytes.
    std::string storeError;
    // Stays empty when the store cannot give an answer, which keeps that case apart from an object
    // of 0 bytes.
    std::optional<std::uint64_t> storedSize;
    std::string md5Hex;
    // The declared size chooses the path, as the stored one is not known yet. A file exactly at
    // the limit still gets its MD5.
    if (*finalized <= options_.completionMd5MaxBytes) {
        if (std::optional<ObjectStore::ObjectInfo> info = context_.store.objectInfo(snapshot.key, &storeError)) {
            storedSize = info->size;
            md5Hex = info->md5Hex;
        }
    } else {
        // Leaves md5Hex empty, which later means that no MD5 was taken.
        storedSize = context_.store.objectSize(snapshot.key, &storeError);
    }
    if (!storedSize) {
        // The store's own error text may hold a signed URL, so it stays out of
        // the reply and the log.
        return refuse(response, exchange, 200, kInvalidParameter, "the stored object cannot be read");
    }
    // Catches uploads the store accepted with the wrong length; the record stays unchanged, so the
    // client can send the file again and repeat the completion.
    if (*storedSize != *finalized)
        return refuse(response, exchange, 200, kInvalidParameter,
                      "the stored object has " + std::to_string(*storedSize) + " bytes, the completion declares " +
                          std::to_string(*finalized));

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up afresh because loadState may have replaced the whole map while the lock was
        // free.
        auto it = uploads_.find(upperCase(fileId));
        if (it == uploads_.end()) return refuse(response, exchange, 500, kInternalServerError, "the upload went away");
        it->second.state = FileUpload::State::complete;
        // Fills in the size for an upload that was initiated without one.
        it->second.size = *finalized;
        it->second.uploadedBytes = *finalized;
        it->second.md5Hex = md5Hex;
    }
    exchange.note("size", std::to_string(*storedSize));
    if (!md5Hex.empty()) exchange.note("md5", md5Hex);
    // The cast matches %llu on platforms where std::uint64_t is a different type from unsigned
    // long long.
    BRVLog("Upload API: completed file %s of delivery %s, %llu bytes", snapshot.fileId.c_str(),
           snapshot.deliveryId.c_str(), static_cast<unsigned long long>(*storedSize));
    reply(response, 200, QJsonObject{});
}

// --- request checks and replies -----------------------------------------------

std::optional<UploadApiService::Caller> UploadApiService::authenticate(const Request& request, Response& response,
                                                                       Exchange& exchange) {
    std::optional<std::string> token = cookieValue(request, kAuthCookieName);
    // A cookie with an empty value is treated like a missing one and is not looked up among the
    // accounts.
    if (!token || token->empty()) {
        refuse(response, exchange, 401, kUnauthorized, "no sign-in cookie");
        return std::nullopt;
    }
    std::optional<User> user = context_.accounts.userForToken(*token);
    if (!user) {
        refuse(response, exchange, 401, kUnauthorized, "the sign-in cookie is not valid");
        return std::nullopt;
    }
    // Noted only after the token was accepted, so the exchange never names a user who was not
    // signed in.
    exchange.note("user", user->userName);
    return Caller{*user};
}

// Fixture deliveries take precedence over the shared list. Where a shared list exists its answer
// is final, including that there is no such delivery.
std::optional<Delivery> UploadApiService::findDelivery(const std::string& deliveryId, Exchange& exchange) const {
    auto it = fixtureDeliveries_.find(lowerCase(deliveryId));
    if (it != fixtureDeliveries_.end()) return it->second;
    if (context_.deliveries) return context_.deliveries->find(deliveryId);
    // Without a shared list of deliveries nothing can be checked beyond the form.
    exchange.note("deliveryUnchecked", "true");
    // The empty owner makes initiate skip its owner check, so any well-formed GUID is accepted in
    // this case.
    return Delivery{deliveryId, "", ""};
}

// Uses the injected clock, so the stated time follows whatever clock the service was built with.
std::string UploadApiService::expiration() const { return iso8601Utc(clock_.wallNow() + options_.urlValidity); }

// --- records -------------------------------------------------------------------

std::optional<FileUpload> UploadApiService::record(const std::string& fileId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = uploads_.find(upperCase(fileId));
    if (it == uploads_.end()) return std::nullopt;
    return it->second;
}

QJsonObject UploadApiService::saveState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    QJsonArray files;
    // Records of every state are saved, cancelled and complete ones included, in the order of
    // their FileIDs.
    for (const auto& [id, upload] : uploads_) files.append(upload.toJson());
    return QJsonObject{{"files", files}};
}

// Replaces all records and merges nothing: a state without "files" leaves the service with none.
// Parsing goes into a local map first, so the lock is held only for the swap and requests never
// see a half-loaded list.
void UploadApiService::loadState(const QJsonObject& state) {
    std::map<std::string, FileUpload> loaded;
    for (const QJsonValue& value : state.value("files").toArray()) {
        std::optional<FileUpload> upload = FileUpload::fromJson(value.toObject());
        if (!upload) {
            BRVLogError("Upload API: skipped a malformed upload record in the saved state");
            // One bad record costs only itself; the others are still loaded.
            continue;
        }
        // The key is normalised again because saved text may have another case, and every lookup
        // uses upper case. If two records share a FileID, the later one wins.
        loaded[upperCase(upload->fileId)] = *upload;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    uploads_ = std::move(loaded);
}

}  // namespace upload

// The service keeps a reference to the context, so the context must live longer than the returned
// object.
std::unique_ptr<Service> makeUploadApiService(ServiceContext& context) {
    return std::make_unique<upload::UploadApiService>(context, context.clock,
                                                      upload::UploadApiOptions::fromFixture(context.fixture.raw));
}

}  // namespace devserver
