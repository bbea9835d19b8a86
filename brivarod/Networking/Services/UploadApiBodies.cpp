/*
 * Builds the JSON objects sent to the upload API and turns its reply bodies into typed values.
 * Each reader first parses the text into an object, then pulls out members through an
 * ObjectReader, which records the first problem instead of stopping at it. A reader therefore
 * collects all its members, checks the recorded error once, and only then dereferences the
 * optionals. Nested objects get their own reader with a longer context, and their error is copied
 * outward, so the final message names the exact place.
 */
#include "brivarod/Networking/Services/UploadApiBodies.h"

#include <limits>

#include <QJsonArray>
#include <QJsonDocument>

#include "http/HttpClient.h"

namespace brivarod::api {

namespace {

// QJsonValue has no unsigned 64-bit constructor, hence the cast. Values must stay within the
// signed 64-bit range, since a larger one would turn negative.
QJsonValue count(std::uint64_t value) { return QJsonValue(static_cast<qint64>(value)); }
QString text(const std::string& value) { return QString::fromStdString(value); }

// A strict reader of one JSON object: every failure names the member.
class ObjectReader {
public:
    // The context is the path of this object inside the reply and is used only in error messages;
    // leave it empty for the top level.
    ObjectReader(QJsonObject object, std::string context) : object_(std::move(object)), context_(std::move(context)) {}

    // A JSON null is present but not text, so it is reported as a wrong type and not as a missing
    // key. The other required readers below treat null in the same way.
    std::optional<std::string> string(const char* key) {
        const QJsonValue value = object_.value(QLatin1String(key));
        if (value.isUndefined()) return fail("Missing key ", key);
        if (!value.isString()) return fail("Wrong type for key ", key);
        return value.toString().toStdString();
    }

    // Absent and null both mean none; any other non-text is an error.
    std::optional<std::string> optionalString(const char* key, bool* ok) {
        const QJsonValue value = object_.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull()) return std::nullopt;
        if (!value.isString()) {
            // The error is recorded here as well, so a caller that checks error() notices the
            // failure even without looking at *ok. The flag separates a bad value from an absent
            // one, as both return nothing.
            fail("Wrong type for key ", key);
            *ok = false;
            return std::nullopt;
        }
        return value.toString().toStdString();
    }

    std::optional<bool> boolean(const char* key) {
        const QJsonValue value = object_.value(QLatin1String(key));
        if (value.isUndefined()) return failAs<bool>("Missing key ", key);
        if (!value.isBool()) return failAs<bool>("Wrong type for key ", key);
        return value.toBool();
    }

    std::optional<std::int64_t> integer(const char* key) {
        const QJsonValue value = object_.value(QLatin1String(key));
        if (value.isUndefined()) return failAs<std::int64_t>("Missing key ", key);
        // The smallest 64-bit integer stands for "not an integer". toInteger returns it for a
        // number that has no exact integer value: 7 is read as 7, while 2.5 gives the sentinel and
        // is refused. The sentinel itself is therefore refused too, should a reply contain it.
        const qint64 sentinel = std::numeric_limits<qint64>::min();
        const qint64 number = value.isDouble() ? value.toInteger(sentinel) : sentinel;
        if (number == sentinel) return failAs<std::int64_t>("Wrong type for key ", key);
        return number;
    }

    std::optional<QJsonObject> object(const char* key) {
        const QJsonValue value = object_.value(QLatin1String(key));
        if (value.isUndefined()) return failAs<QJsonObject>("Missing key ", key);
        if (!value.isObject()) return failAs<QJsonObject>("Wrong type for key ", key);
        return value.toObject();
    }

    std::optional<QJsonArray> array(const char* key) {
        const QJsonValue value = object_.value(QLatin1String(key));
        if (value.isUndefined()) return failAs<QJsonArray>("Missing key ", key);
        if (!value.isArray()) return failAs<QJsonArray>("Wrong type for key ", key);
        return value.toArray();
    }

    const std::string& error() const { return error_; }
    void setError(std::string error) {
        // The first error wins, since later ones are often just consequences of it. Passing an
        // empty string changes nothing while no error is recorded, so callers may hand over a
        // nested reader's error without checking it first.
        if (error_.empty()) error_ = std::move(error);
    }

private:
    std::optional<std::string> fail(const char* what, const char* key) { return failAs<std::string>(what, key); }
    template <class T>
    std::optional<T> failAs(const char* what, const char* key) {
        // With key "Method" and context "SignedUrl.HttpMethod" this gives "Missing key Method in
        // SignedUrl.HttpMethod"; with an empty context the " in " part is dropped.
        setError(what + std::string(key) + (context_.empty() ? "" : " in " + context_));
        return std::nullopt;
    }

    QJsonObject object_;
    std::string context_;
    std::string error_;
};

// Only an object at the top level is accepted. A JSON array parses without error but is refused by
// the second check, as the readers look members up by name.
std::optional<QJsonObject> parseObject(const std::string& body, std::string* error) {
    QJsonParseError parseError{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = "The reply is not valid JSON: " + parseError.errorString().toStdString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        *error = "The reply is not a JSON object";
        return std::nullopt;
    }
    return document.object();
}

std::optional<SignedUrl> readSignedUrl(const QJsonObject& object, const std::string& context, std::string* error) {
    ObjectReader reader(object, context);
    std::optional<std::string> url = reader.string("Url");
    std::optional<QJsonObject> method = reader.object("HttpMethod");
    // Stays empty when HttpMethod is missing or of the wrong type; in that case the outer reader
    // has already recorded the error.
    std::optional<std::string> methodName;
    if (method) {
        ObjectReader methodReader(*method, context + ".HttpMethod");
        methodName = methodReader.string("Method");
        // Copies the inner error outward, because the check below looks at the outer reader only.
        reader.setError(methodReader.error());
    }
    std::optional<std::string> expiration = reader.string("Expiration");
    // Only http(s) URLs with a host are usable; anything else (another
    // scheme, a relative reference) would send our bodies somewhere unknown.
    if (url && !brv::http::hostOfUrl(*url)) reader.setError("Invalid URL for key Url in " + context);
    // Every optional above is empty only if an error was recorded, so passing this check is what
    // makes the three dereferences below valid. Any new required member must be read before it.
    if (!reader.error().empty()) {
        *error = reader.error();
        return std::nullopt;
    }
    return SignedUrl{*url, *methodName, *expiration};
}

}  // namespace

QJsonObject initiateUploadBody(const std::string& deliveryId, const std::string& filePath, std::uint64_t fileSize) {
    // "SessionID" carries the delivery id: the server registers files per delivery.
    return QJsonObject{
        {"SessionID", text(deliveryId)}, {"FilePath", text(filePath)}, {"FinalizedFileSize", count(fileSize)}};
}

// Finalized and uploaded size are both the full file size: for a file of 1000 bytes, both members
// are 1000. The flag is what marks the request as a reset.
QJsonObject resetUploadBody(const std::string& fileIdentifier, std::uint64_t fileSize) {
    return QJsonObject{{"FileID", text(fileIdentifier)},
                       {"FinalizedFileSize", count(fileSize)},
                       {"UploadedFileSize", count(fileSize)},
                       {"ResetUploadID", true}};
}

// Carries no ChunkIndexes member; the caller asks for the completion URL through the query string
// instead.
QJsonObject signedUrlsBody(const std::string& fileIdentifier, const std::string& contentStoreUploadIdentifier) {
    return QJsonObject{{"FileID", text(fileIdentifier)}, {"UploadID", text(contentStoreUploadIdentifier)}};
}

QJsonObject partUrlsBody(const std::string& fileIdentifier, const std::string& contentStoreUploadIdentifier,
                         const std::vector<std::int64_t>& partNumbers) {
    // ChunkIndexes is one comma-separated string, not a JSON array: parts 3, 1 and 2 are sent as
    // "1,2,3".
    return QJsonObject{{"FileID", text(fileIdentifier)},
                       {"UploadID", text(contentStoreUploadIdentifier)},
                       {"ChunkIndexes", text(UploadService::chunkIndexes(partNumbers))}};
}

// A progress report only, so all three flags are sent explicitly as false and the upload stays
// open.
QJsonObject updateUploadBody(const std::string& fileIdentifier, std::uint64_t uploadedFileSize) {
    return QJsonObject{{"FileID", text(fileIdentifier)},
                       {"UploadedFileSize", count(uploadedFileSize)},
                       {"IsComplete", false},
                       {"IsCancelled", false},
                       {"ResetUploadID", false}};
}

QJsonObject completeUploadBody(const std::string& fileIdentifier, std::uint64_t fileSize,
                               const std::optional<std::string>& contentStoreUploadIdentifier) {
    QJsonObject body{{"FileID", text(fileIdentifier)},
                     {"FinalizedFileSize", count(fileSize)},
                     {"UploadedFileSize", count(fileSize)},
                     {"IsComplete", true}};
    // Left out when there is no identifier. An identifier that is present but empty would still be
    // sent.
    if (contentStoreUploadIdentifier) body.insert("UploadID", text(*contentStoreUploadIdentifier));
    return body;
}

// All members except ContentStoreUploadID are required, whichever method results. A resumed upload
// thus still needs a valid SignedUrl in the reply, although its URL is not used.
std::optional<UploadMethod> readInitiateUploadResponse(const std::string& body, std::string* error) {
    std::optional<QJsonObject> object = parseObject(body, error);
    if (!object) return std::nullopt;
    ObjectReader reader(*object, "");
    std::optional<bool> multipart = reader.boolean("UseMultiPartUpload");
    std::optional<QJsonObject> signedUrlObject = reader.object("SignedUrl");
    std::optional<std::string> fileId = reader.string("FileID");
    bool ok = true;
    std::optional<std::string> storeUploadId = reader.optionalString("ContentStoreUploadID", &ok);
    std::optional<SignedUrl> signedUrl;
    if (signedUrlObject) {
        // A separate string keeps a SignedUrl problem from replacing an earlier error, such as a
        // missing FileID, which setError then preserves.
        std::string urlError;
        signedUrl = readSignedUrl(*signedUrlObject, "SignedUrl", &urlError);
        if (!signedUrl) reader.setError(urlError);
    }
    if (!reader.error().empty()) {
        *error = reader.error();
        return std::nullopt;
    }
    // A store upload id the server already holds wins over the flag.
    if (storeUploadId) return ResumeMultipartUpload{*fileId, *storeUploadId};
    // No error was recorded, so the flag, the file id and the signed URL are all present here.
    if (!*multipart) return DirectUpload{*fileId, signedUrl->url};
    return MultipartUpload{*fileId, signedUrl->url};
}

// All or nothing: one bad entry makes the whole reply unreadable, and the entries already read are
// dropped. An empty array is a valid reply and gives an empty list.
std::optional<PartUrlsResponse> readPartUrlsResponse(const std::string& body, std::string* error) {
    std::optional<QJsonObject> object = parseObject(body, error);
    if (!object) return std::nullopt;
    ObjectReader reader(*object, "");
    std::optional<QJsonArray> entries = reader.array("UploadPartUrls");
    if (!entries) {
        *error = reader.error();
        return std::nullopt;
    }
    PartUrlsResponse response;
    for (qsizetype i = 0; i < entries->size(); ++i) {
        // The position in the array, counted from 0, identifies the entry in messages, as in
        // "Missing key Index in UploadPartUrls[2]". It is unrelated to the entry's Index member.
        const std::string context = "UploadPartUrls[" + std::to_string(i) + "]";
        if (!entries->at(i).isObject()) {
            *error = "Wrong type for " + context;
            return std::nullopt;
        }
        ObjectReader entry(entries->at(i).toObject(), context);
        std::optional<std::int64_t> index = entry.integer("Index");
        std::optional<QJsonObject> urlObject = entry.object("UploadPartUrl");
        std::optional<SignedUrl> url;
        if (urlObject) {
            std::string urlError;
            url = readSignedUrl(*urlObject, context + ".UploadPartUrl", &urlError);
            if (!url) entry.setError(urlError);
        }
        if (!entry.error().empty()) {
            *error = entry.error();
            return std::nullopt;
        }
        // Both values are present once the entry's error is empty. Entries keep the order of the
        // reply.
        response.uploadPartUrls.push_back(UploadPartUrlWithIndex{*index, *url});
    }
    return response;
}

std::optional<CompleteUploadUrlResponse> readCompleteUploadUrlResponse(const std::string& body, std::string* error) {
    std::optional<QJsonObject> object = parseObject(body, error);
    if (!object) return std::nullopt;
    ObjectReader reader(*object, "");
    std::optional<QJsonObject> urlObject = reader.object("CompleteUploadUrl");
    if (!urlObject) {
        *error = reader.error();
        return std::nullopt;
    }
    // The error pointer can be passed straight through, since nothing has been recorded before
    // this point that it could overwrite.
    std::optional<SignedUrl> url = readSignedUrl(*urlObject, "CompleteUploadUrl", error);
    if (!url) return std::nullopt;
    return CompleteUploadUrlResponse{*url};
}

// Also serves as a test of whether a reply is an error object at all: the translation in
// UploadService tries it on bodies that could not be decoded and ignores the reason when it
// returns nothing.
std::optional<UploadServiceError> readErrorResponse(const std::string& body, std::string* error) {
    std::optional<QJsonObject> object = parseObject(body, error);
    if (!object) return std::nullopt;
    ObjectReader reader(*object, "");
    std::optional<QJsonObject> errorObject = reader.object("Error");
    if (!errorObject) {
        *error = reader.error();
        return std::nullopt;
    }
    ObjectReader fields(*errorObject, "Error");
    std::optional<std::string> code = fields.string("ErrorCode");
    std::optional<std::string> message = fields.string("Message");
    std::optional<bool> success = fields.boolean("Success");
    bool ok = true;
    // ErrorSource may be absent or null, but text is the only other type accepted; anything else
    // makes the whole error object unreadable.
    std::optional<std::string> source = fields.optionalString("ErrorSource", &ok);
    if (!fields.error().empty()) {
        *error = fields.error();
        return std::nullopt;
    }
    UploadServiceError serviceError = UploadServiceError::withWireCode(*code, *message);
    serviceError.success = *success;
    serviceError.errorSource = source;
    return serviceError;
}

}  // namespace brivarod::api
