#pragma once

// What the TLS verify callback saw of one transfer's peer. Shared between the
// transfer and the OpenSSL context of its connection, which may outlive the
// transfer. Private to the HTTP client.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace brv::http {

struct TlsObservation {
    std::optional<std::string> pin;
    std::string leafSha256;
    bool chainRejected = false;

    // libcurl's CURLOPT_SSL_CTX_FUNCTION; its data is the transfer's
    // std::shared_ptr<TlsObservation>, which the context then shares.
    static CURLcode observeContext(CURL* easy, void* sslContext, void* userData);
};

}  // namespace brv::http
