/*
 * Implements the calls to the server's upload API. Each method pairs a path from Config with a
 * body builder and a reply reader from the api namespace, or with the lenient reader here when the
 * reply has no content of interest. All of them go through post(), which sends the request by
 * NetworkClient and passes the result through translate() before the caller sees it. That step is
 * where refusals inside successful replies become UploadServiceError, so a new call should use
 * post() as well.
 */
#include "brivarod/Networking/Services/UploadService.h"

#include <algorithm>

#include <QJsonArray>
#include <QJsonDocument>

#include "brivarod/Config.h"
#include "brivarod/Networking/NetworkClient.h"
#include "brivarod/Networking/Services/UploadApiBodies.h"

namespace brivarod {

namespace {

// The server's own errors, recognised in its replies. An error object in a
// 2xx reply is the server's way of refusing; a 500 carries no usable object.
template <class T>
NetworkResult<T> translate(NetworkResult<T> result) {
    // Successes, and failures that are not NetworkClientError, pass through untouched.
    auto* failure = std::get_if<Failure>(&result);
    if (!failure) return result;
    auto* clientError = std::get_if<NetworkClientError>(&failure->error);
    if (!clientError) return result;

    if (clientError->kind == NetworkClientError::Kind::decodingError) {
        std::string ignored;
        // A refusal lacks the members that the call's own reader requires, so it arrives here as a
        // decoding error that still holds the body. If the body is no readable error object
        // either, the original decoding error stands, which is why the reason for this second
        // failure is dropped.
        if (std::optional<UploadServiceError> serviceError = api::readErrorResponse(clientError->body, &ignored))
            return Failure{std::move(*serviceError), std::move(failure->response)};
        return result;
    }
    // Other unsuccessful status codes keep their NetworkClientError, so callers can still tell
    // them apart by statusCode.
    if (clientError->kind == NetworkClientError::Kind::unsuccessfulResponseStatusCode &&
        clientError->statusCode == 500) {
        UploadServiceError serviceError;
        serviceError.code = UploadServiceError::Code::unexpectedServiceError;
        serviceError.success = false;
        return Failure{std::move(serviceError), std::move(failure->response)};
    }
    return result;
}

// True for an empty string as well, since all_of holds when there is nothing to test. The four
// characters are the ones JSON counts as whitespace.
bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The reply to a reset, progress report or completion. Its content does not
// matter, with two exceptions: an empty reply is a plain success, and a reply
// carrying an "Error" member is a refusal, not a success. Such a body is
// reported as unreadable here so that the translation turns it into the
// server's error.
std::optional<Nothing> readEmptyResponse(const std::string& body, std::string* error) {
    // Must come before the parsing, because an empty text is not valid JSON and would be reported
    // as an error.
    if (isBlank(body)) return Nothing{};
    QJsonParseError parseError{};
    QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // A bare scalar is JSON too. Wrapped, it must be the array's only
        // element: "1, 2" would parse as two.
        const std::string wrapped = "[" + body + "]";
        // The body "true" becomes "[true]", an array of one element, and counts as success. The
        // body "oops" fails to parse in either form, and the message then comes from the first
        // attempt, which saw the text as it was received.
        QJsonParseError wrappedError{};
        const QJsonDocument scalar =
            QJsonDocument::fromJson(QByteArray(wrapped.data(), static_cast<qsizetype>(wrapped.size())), &wrappedError);
        if (wrappedError.error != QJsonParseError::NoError || scalar.array().size() != 1) {
            *error = "The reply is not valid JSON: " + parseError.errorString().toStdString();
            return std::nullopt;
        }
        return Nothing{};
    }
    // The mere presence of the member counts, even if its value is null. translate() then tries to
    // read it in full; if that fails, the caller gets the decoding error and not a success.
    if (document.isObject() && document.object().contains("Error")) {
        *error = "The reply holds an error object";
        return std::nullopt;
    }
    // Any other object, and any array, is accepted without a look at its content.
    return Nothing{};
}

// The decoder returns nothing for a reply it refuses, and that is what leads to the decoding error
// translate() examines. Decoders therefore need to reject a body with an error object rather than
// accept it.
template <class T>
void post(const std::string& hostname, const std::string& path, const QueryParameters& query, const QJsonObject& body,
          const std::shared_ptr<UrlSession>& session, float priority, NetworkClient::Decoder<T> decoder,
          UploadService::Completion<T> completion) {
    // The task is not kept: an API call is only ever cancelled together with
    // everything else on its session.
    NetworkClient::request<T>(
        NetworkClient::RequestMethod::post, hostname, path, query, session, priority, body, std::move(decoder),
        [completion = std::move(completion)](NetworkResult<T> result) { completion(translate(std::move(result))); });
}

}  // namespace

std::string UploadService::chunkIndexes(std::vector<std::int64_t> partNumbers) {
    // The vector is a copy, so sorting leaves the caller's order alone. The order is numeric, so
    // 10 follows 9. For 3, 1, 2 the result is "1,2,3"; duplicates are kept, and an empty list
    // gives an empty string.
    std::sort(partNumbers.begin(), partNumbers.end());
    std::string text;
    for (std::size_t i = 0; i < partNumbers.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(partNumbers[i]);
    }
    return text;
}

void UploadService::initiateUpload(const std::string& hostname, const std::string& deliveryId,
                                   const std::string& filePath, std::uint64_t fileSize,
                                   const std::shared_ptr<UrlSession>& session, float priority,
                                   Completion<UploadMethod> completion) {
    post<UploadMethod>(hostname, Config::initiateUploadPath(), {},
                       api::initiateUploadBody(deliveryId, filePath, fileSize), session, priority,
                       api::readInitiateUploadResponse, std::move(completion));
}

// Uses the same path as the request for the completion URL. Here the query is empty and the body
// lists the parts wanted.
void UploadService::requestPartUrls(const std::string& hostname, const std::string& fileIdentifier,
                                    const std::string& contentStoreUploadIdentifier,
                                    std::vector<std::int64_t> partNumbers, const std::shared_ptr<UrlSession>& session,
                                    float priority, Completion<PartUrlsResponse> completion) {
    post<PartUrlsResponse>(hostname, Config::signedUrlsPath(), {},
                           api::partUrlsBody(fileIdentifier, contentStoreUploadIdentifier, partNumbers), session,
                           priority, api::readPartUrlsResponse, std::move(completion));
}

void UploadService::requestUrlToCompleteMultipartUpload(const std::string& hostname, const std::string& fileIdentifier,
                                                        const std::string& contentStoreUploadIdentifier,
                                                        const std::shared_ptr<UrlSession>& session, float priority,
                                                        Completion<CompleteUploadUrlResponse> completion) {
    // The include=complete query sets this call apart from requestPartUrls, so each query must
    // stay matched with its own body and reader.
    post<CompleteUploadUrlResponse>(hostname, Config::signedUrlsPath(), {{"include", "complete"}},
                                    api::signedUrlsBody(fileIdentifier, contentStoreUploadIdentifier), session,
                                    priority, api::readCompleteUploadUrlResponse, std::move(completion));
}

// Takes the bytes uploaded so far, not the file size. It does not finish the upload, even when the
// two are equal: the body states IsComplete as false, and completeUpload has to follow.
void UploadService::updateUpload(const std::string& hostname, const std::string& fileIdentifier,
                                 std::uint64_t uploadedFileSize, const std::shared_ptr<UrlSession>& session,
                                 float priority, Completion<Nothing> completion) {
    post<Nothing>(hostname, Config::updateUploadPath(), {}, api::updateUploadBody(fileIdentifier, uploadedFileSize),
                  session, priority, readEmptyResponse, std::move(completion));
}

// The server gets the full file size as both sizes, together with the reset flag; the caller
// passes no progress figure.
void UploadService::resetUpload(const std::string& hostname, const std::string& fileIdentifier, std::uint64_t fileSize,
                                const std::shared_ptr<UrlSession>& session, float priority,
                                Completion<Nothing> completion) {
    post<Nothing>(hostname, Config::resetUploadPath(), {}, api::resetUploadBody(fileIdentifier, fileSize), session,
                  priority, readEmptyResponse, std::move(completion));
}

// Reports the file as complete to the server and does not touch the storage. In a multipart
// upload, joining the parts there is a separate request, ContentStore::completeMultipartUpload.
void UploadService::completeUpload(const std::string& hostname, const std::string& fileIdentifier,
                                   std::uint64_t fileSize,
                                   const std::optional<std::string>& contentStoreUploadIdentifier,
                                   const std::shared_ptr<UrlSession>& session, float priority,
                                   Completion<Nothing> completion) {
    post<Nothing>(hostname, Config::completeUploadPath(), {},
                  api::completeUploadBody(fileIdentifier, fileSize, contentStoreUploadIdentifier), session, priority,
                  readEmptyResponse, std::move(completion));
}

}  // namespace brivarod
