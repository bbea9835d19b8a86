#include "brivarod/Networking/Services/ContentStore.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/Utf8.h"
#include "brivarod/Extensions/StringAdditions.h"
#include "brivarod/Networking/NetworkClient.h"
#include "brivarod/Networking/UrlSession.h"

namespace brivarod {

namespace {

constexpr const char* kOctetStream = "application/octet-stream";
// Larger send buffers move large bodies over TLS with fewer round trips
// through the transfer loop.
constexpr long kUploadBufferSize = 512 * 1024;

// The text of the first <Message> element of the storage's error document,
// its five predefined entities resolved; nothing when there is none or it is
// empty or not UTF-8. Searched, not matched by a regular expression: the body
// may be as long as a reply may be.
std::optional<std::string> storeMessage(const std::string& document) {
    static constexpr std::string_view kStart = "<Message>", kEnd = "</Message>";
    const auto start = document.find(kStart);
    if (start == std::string::npos) return std::nullopt;
    const auto from = start + kStart.size();
    const auto end = document.find(kEnd, from);
    if (end == std::string::npos || end == from) return std::nullopt;
    const std::string_view raw(document.data() + from, end - from);
    if (raw.find('<') != std::string_view::npos || !brv::isValidUtf8(raw)) return std::nullopt;
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                         [&](const auto& e) { return raw.substr(i, e.first.size()) == e.first; });
        if (raw[i] == '&' && entity != std::end(kEntities)) {
            text += entity->second;
            i += entity->first.size();
        } else {
            text += raw[i++];
        }
    }
    return text;
}

// The storage's three status codes that the failure strategy tells apart. The
// store's own words, when its reply carries them, say more than the status
// (an expired signature, a wrong key) and are what a user sees.
NetworkResult<std::string> mapStorageStatus(NetworkResult<std::string> result) {
    auto* failure = std::get_if<Failure>(&result);
    if (!failure) return result;
    auto* clientError = std::get_if<NetworkClientError>(&failure->error);
    if (!clientError || clientError->kind != NetworkClientError::Kind::unsuccessfulResponseStatusCode) return result;
    ContentStoreError error;
    switch (clientError->statusCode) {
    case 403: error = ContentStoreError::accessDenied(); break;
    case 404: error = ContentStoreError::noSuchUpload(); break;
    case 503: error = ContentStoreError::slowDown(); break;
    default: return result;
    }
    if (auto message = storeMessage(clientError->body)) error.message = std::move(*message);
    return Failure{std::move(error), std::move(failure->response)};
}

// The storage's error document, keyed by "Code" and "Message".
ContentStoreError errorFromDocument(const std::string& document) {
    const std::string code = matches(document, "<Code>([^<]*)</Code>").value_or("");
    const std::string message = storeMessage(document).value_or("");
    ContentStoreError error;
    if (code == "AccessDenied")
        error = ContentStoreError::accessDenied();
    else if (code == "NoSuchUpload")
        error = ContentStoreError::noSuchUpload();
    else if (code == "SlowDown")
        error = ContentStoreError::slowDown();
    else
        error.unknownCode = code;
    if (!message.empty()) error.message = message;
    // The message is what a user sees; never leave it empty.
    if (error.message.empty()) error.message = code.empty() ? "The storage refused the request" : code;
    return error;
}

std::string trimQuotes(const std::string& text) {
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

// The reply of a successful request. A failure or a cancellation goes on to
// `completion` as it is, and nothing comes back.
template <class T>
Success<std::string>* successOrPassOn(NetworkResult<std::string>& result,
                                      const ContentStore::Completion<T>& completion) {
    if (auto* success = std::get_if<Success<std::string>>(&result)) return success;
    if (auto* failure = std::get_if<Failure>(&result))
        completion(std::move(*failure));
    else
        completion(Cancelled{});
    return nullptr;
}

template <class T>
void failOnQueue(const std::shared_ptr<UrlSession>& session, UploadError error,
                 const ContentStore::Completion<T>& completion) {
    session->delegateQueue().async([completion, error = std::move(error)]() mutable {
        completion(Failure{std::move(error), std::nullopt});
    });
}

std::shared_ptr<DataTask> put(const std::string& url, const std::string& path, std::uint64_t offset,
                              std::uint64_t length, const std::shared_ptr<UrlSession>& session, float priority,
                              ContentStore::Completion<std::string> completion) {
    brv::Error fileError;
    std::optional<brv::http::RequestBody> body = brv::http::RequestBody::fromFile(path, offset, length, &fileError);
    if (!body) {
        failOnQueue<std::string>(session, fileError, completion);
        return nullptr;
    }
    brv::http::Request request = NetworkClient::makeRequest(NetworkClient::RequestMethod::put, url);
    request.headers.set("Content-Type", kOctetStream);
    request.body = std::move(*body);
    request.uploadBufferSize = kUploadBufferSize;
    return ContentStore::execute(std::move(request), session, priority,
                                 NetworkClient::defaultSuccessfulResponseStatusCodes(), std::move(completion));
}

}  // namespace

std::shared_ptr<DataTask> ContentStore::execute(brv::http::Request request, const std::shared_ptr<UrlSession>& session,
                                                float priority, const std::vector<long>& successfulResponseStatusCodes,
                                                Completion<std::string> completion) {
    // The sign-in cookie belongs to the server's API; the storage may share
    // its address but never sees it.
    return NetworkClient::execute(std::move(request), session, priority, successfulResponseStatusCodes,
                                  /*sendCookies=*/false,
                                  [completion = std::move(completion)](NetworkResult<std::string> result) {
                                      completion(mapStorageStatus(std::move(result)));
                                  });
}

void ContentStore::initiateMultipartUpload(const std::string& url, const std::shared_ptr<UrlSession>& session,
                                           float priority, Completion<InitiateMultipartUploadResponse> completion) {
    // No body and no content type: the signature covers an empty content type.
    brv::http::Request request = NetworkClient::makeRequest(NetworkClient::RequestMethod::post, url);
    execute(std::move(request), session, priority, NetworkClient::defaultSuccessfulResponseStatusCodes(),
            [completion = std::move(completion)](NetworkResult<std::string> result) {
                auto* success = successOrPassOn(result, completion);
                if (!success) return;
                std::optional<std::string> uploadId;
                if (brv::isValidUtf8(success->value)) uploadId = matches(success->value, "<UploadId>([^<]+)");
                if (!uploadId)
                    return completion(
                        Failure{NetworkClientError::decoding("Missing key UploadId", std::move(success->value)),
                                std::move(success->response)});
                completion(Success<InitiateMultipartUploadResponse>{{*uploadId}, std::move(success->response)});
            });
}

std::shared_ptr<DataTask> ContentStore::uploadDirect(const std::string& url, const std::string& filePath,
                                                     std::uint64_t length, const std::shared_ptr<UrlSession>& session,
                                                     float priority, Completion<Nothing> completion) {
    return put(url, filePath, 0, length, session, priority,
               [completion = std::move(completion)](NetworkResult<std::string> result) {
                   if (auto* success = successOrPassOn(result, completion))
                       completion(Success<Nothing>{{}, std::move(success->response)});
               });
}

std::shared_ptr<DataTask> ContentStore::uploadPart(const std::string& url, const Part& part,
                                                   const std::shared_ptr<UrlSession>& session, float priority,
                                                   Completion<std::string> completion) {
    return put(url, part.path, part.offset, part.size, session, priority,
               [completion = std::move(completion)](NetworkResult<std::string> result) {
                   auto* success = std::get_if<Success<std::string>>(&result);
                   if (!success) return completion(std::move(result));
                   // An empty tag could not name the part in the completion either.
                   const std::string etag = trimQuotes(success->response.headers.value("ETag").value_or(""));
                   if (etag.empty())
                       return completion(Failure{NetworkClientError::internal("Missing ETag header in response"),
                                                 std::move(success->response)});
                   completion(Success<std::string>{etag, std::move(success->response)});
               });
}

void ContentStore::completeMultipartUpload(const std::string& url, const std::vector<PartNumberedEtag>& numberedEtags,
                                           const std::shared_ptr<UrlSession>& session, float priority,
                                           Completion<Nothing> completion) {
    brv::http::Request request = NetworkClient::makeRequest(NetworkClient::RequestMethod::post, url);
    request.headers.set("Content-Type", kOctetStream);
    request.body = brv::http::RequestBody::fromBytes(completionDocument(numberedEtags));
    execute(std::move(request), session, priority, NetworkClient::defaultSuccessfulResponseStatusCodes(),
            [completion = std::move(completion)](NetworkResult<std::string> result) {
                auto* success = successOrPassOn(result, completion);
                if (!success) return;
                // The storage may answer 200 and still refuse the completion in
                // the body; taking that for success would lose the file.
                if (success->value.find("<Error>") != std::string::npos)
                    return completion(Failure{errorFromDocument(success->value), std::move(success->response)});
                completion(Success<Nothing>{{}, std::move(success->response)});
            });
}

std::string ContentStore::completionDocument(const std::vector<PartNumberedEtag>& numberedEtags) {
    std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n";
    for (std::size_t i = 0; i < numberedEtags.size(); ++i) {
        if (i > 0) document += '\n';
        document += "<Part><ETag>" + numberedEtags[i].etag + "</ETag><PartNumber>" +
                    std::to_string(numberedEtags[i].partNumber) + "</PartNumber></Part>";
    }
    document += "\n</CompleteMultipartUpload>";
    return document;
}

}  // namespace brivarod
