#include "platform/http/TlsObservation.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "base/Hex.h"

namespace brv::http {

namespace {

std::string sha256Hex(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
    return brv::hexLower(digest, length);
}

void freeObservation(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<TlsObservation>*>(pointer);
}

int observationIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeObservation);
    return index;
}

// Runs for every certificate of the chain during the handshake. A failed
// chain is accepted only when the leaf is exactly the pinned certificate;
// clearing the store's error then keeps libcurl's own check of the verify
// result from failing the connection afterwards.
int verifyCallback(int preverifyOk, X509_STORE_CTX* store) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl) return preverifyOk;
    auto* holder =
        static_cast<std::shared_ptr<TlsObservation>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), observationIndex()));
    if (!holder || !*holder) return preverifyOk;
    TlsObservation& observation = **holder;

    if (observation.leafSha256.empty()) {
        if (X509* leaf = X509_STORE_CTX_get0_cert(store)) observation.leafSha256 = sha256Hex(leaf);
    }
    if (preverifyOk) return 1;
    if (observation.pin && !observation.leafSha256.empty() && *observation.pin == observation.leafSha256) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    observation.chainRejected = true;
    return 0;
}

}  // namespace

CURLcode TlsObservation::observeContext(CURL*, void* sslContext, void* userData) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    auto* observation = static_cast<std::shared_ptr<TlsObservation>*>(userData);
    SSL_CTX_set_ex_data(context, observationIndex(), new std::shared_ptr<TlsObservation>(*observation));
    // Peer verification stays on; the callback only observes, and rescues a
    // pinned leaf.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCallback);
    return CURLE_OK;
}

}  // namespace brv::http
