/*
 * Wraps the receiver's SOAP methods as blocking calls with plain return values. Each method passes
 * parameter names and values to call(), which runs the synchronous caller and turns its success
 * and failure callbacks into an optional. The method then reads the text of that value as a
 * number, a hash, a close state or a verdict. Nothing from call() means the request failed, while
 * a value means a reply came, even one without text.
 */
#include "recorder/Liftwell/Server/BRVUploadService.h"

#include <charconv>

#include "Groundwork/BRVLog.h"

using namespace groundwork;

namespace liftwell {

namespace {

// Joins the error's details for a log line: a=1 and b=2 become "a = 1; b = 2".
std::string userInfoText(const brv::Error& error) {
    std::string text;
    for (const auto& [key, value] : error.details()) {
        if (key == kResponseBodyKey) continue;  // raw bytes, not for a log line
        text += (text.empty() ? "" : "; ") + key + " = " + value;
    }
    return text;
}

}  // namespace

// The client is fully set up before it moves into the SOAP caller, which in turn is complete
// before it moves into the synchronous one. The endpoint is the whole base URL, so the service
// path stays empty. The clock must outlive this object, as later calls wait on it.
BRVUploadService_impl::BRVUploadService_impl(const std::string& serviceEndpoint, brv::Clock& clock,
                                             BRVUploadServiceOptions options) {
    auto soap = std::make_unique<BRVSOAPMethodCaller>(options.serviceNamespace, kContract, clock);
    BRVHTTPClient client;
    client.baseURL = serviceEndpoint;
    client.caBundlePath = options.caBundlePath;
    client.acceptLanguage = BRVHTTPClient::acceptLanguageForLocale(options.locale);
    soap->setClient(std::move(client));
    soap->setServicePath("");
    caller_ = std::make_unique<BRVRemoteMethodCaller_sync>(std::move(soap), clock);
}

// Names and values pair up by index, so both lists must have the same length and order.
std::optional<SoapValue> BRVUploadService_impl::call(const std::string& method, const std::vector<std::string>& names,
                                                     const std::vector<BRVSOAPParameter>& values, brv::Error* error,
                                                     SoapDictionary* reply) {
    std::optional<SoapValue> result;
    // The callbacks write to this frame by reference, which relies on callRemoteMethod returning
    // only once the call is over.
    caller_->callRemoteMethod(
        method, names, values,
        [&](const SoapDictionary& dictionary, const BRVHTTPResponse&) {
            const auto response = dictionary.find("response");
            // A reply without a "response" entry still yields a value, a default one, so that
            // callers can tell it from a failed request.
            result = response != dictionary.end() ? response->second : SoapValue();
            if (reply) *reply = dictionary;
        },
        [&](const brv::Error& failure, const std::optional<BRVHTTPResponse>&) { brv::assignError(error, failure); });
    return result;
}

std::int32_t BRVUploadService_impl::chunkSizeError(brv::Error* error) {
    const std::optional<SoapValue> response = call("ChunkSize", {}, {}, error);
    if (!response || !response->text()) return 0;
    const std::string& text = *response->text();
    std::int64_t value = 0;
    // Parsing starts at the first character and stops at the first that is no digit: "65536 bytes"
    // gives 65536, but " 65536" gives 0, as does a number too large for 64 bits.
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end == text.data()) return 0;
    return static_cast<std::int32_t>(value);
}

std::optional<std::string> BRVUploadService_impl::uploadChunk(const std::string& sessionID, const std::string& file,
                                                              const std::shared_ptr<const std::string>& bytes,
                                                              std::uint64_t offset, brv::Error* error) {
    BRVLog("Calling UploadChunk: session=%s, file=%s, size=%ld, offset=%llu", sessionID.c_str(), file.c_str(),
           static_cast<long>(bytes ? bytes->size() : 0), static_cast<unsigned long long>(offset));
    // Kept in a local because the log line below needs its text, whatever the caller passed for
    // the error.
    brv::Error failure;
    const std::optional<SoapValue> response =
        call("UploadChunk", {"sessionID", "fileName", "buffer", "offset"},
             {sessionID, file, BRVSOAPData{bytes}, std::to_string(offset)}, &failure);
    if (!response) {
        brv::assignError(error, failure);
        BRVLogError("Failure. %s (%s)", failure.localizedDescription().c_str(), userInfoText(failure).c_str());
        return std::nullopt;
    }
    // An absent text becomes an empty string for the log only. The check below still separates the
    // two: an empty text is returned as an empty hash, an absent one as nothing.
    const std::string hash = response->text() ? *response->text() : std::string();
    BRVLog("Success. Hash=%s", hash.c_str());
    if (!response->text()) return std::nullopt;
    return hash;
}

// Takes the file before the session, the reverse of uploadChunk; both are strings, so the compiler
// won't notice a swap.
std::optional<std::string> BRVUploadService_impl::tryCloseFile(const std::string& file, const std::string& sessionID,
                                                               brv::Error* error) {
    BRVLog("Calling TryCloseFile: session=%s, file=%s", sessionID.c_str(), file.c_str());
    brv::Error failure;
    const std::optional<SoapValue> response =
        call("TryCloseFile", {"sessionID", "fileName"}, {sessionID, file}, &failure);
    if (!response) {
        brv::assignError(error, failure);
        BRVLogError("Failure. %s (%s)", failure.localizedDescription().c_str(), userInfoText(failure).c_str());
        return std::nullopt;
    }
    const std::string answer = response->text() ? *response->text() : std::string();
    BRVLog("Success. result=%s", answer.c_str());
    if (!response->text()) return std::nullopt;
    return answer;
}

void BRVUploadService_impl::cancelCurrentOperation() {
    // Does nothing when there is no operation to cancel. Otherwise the thread blocked in the call
    // gets the failure through its own error.
    if (auto operation = caller_->syncOperation()) operation->cancel();
}

bool BRVUploadServiceWithVerify::verifyFile(const std::string& file, const std::string& sessionID,
                                            const std::string& checksum, brv::Error* error) {
    brv::Error failure;
    SoapDictionary reply;
    const std::optional<SoapValue> response =
        call("VerifyFile", {"sessionID", "fileName", "checksum"}, {sessionID, file, checksum}, &failure, &reply);
    if (!response) {
        // A failed request passes on its own error, so code 111 stands only for a reply that did
        // come and was not "true".
        brv::assignError(error, failure);
        return false;
    }
    // The match is exact: "True" or "true " counts as not verified.
    if (response->text() && *response->text() == "true") return true;
    brv::assignError(error, brv::Error(kBrivaroErrorDomain, 111, "The server did not verify the file", std::nullopt,
                                       {{"response", response->text() ? *response->text() : response->description()}}));
    return false;
}

}  // namespace liftwell
