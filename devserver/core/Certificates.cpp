/*
 * Keeps a small certificate authority and one server certificate on disk, reusing them while they
 * still fit together and making them again when they don't. The CA is settled first, because the
 * server certificate is checked against it and signed with its key. A replaced CA therefore also
 * replaces the server certificate in the same call. New certificates pass through the same steps:
 * common fields, issuer name, extensions, signature, then the files.
 */
#include "devserver/core/Certificates.h"
#include "devserver/core/Failure.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace devserver {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// The same for functions that answer with an optional.
std::nullopt_t refuse(std::string* error, const std::string& why) {
    fail(error, why);
    return std::nullopt;
}

// Gives a null pointer both for a file that cannot be opened and for one that does not parse;
// ensureTlsFiles treats the two alike and makes a new key.
KeyPtr readKey(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return {nullptr, EVP_PKEY_free};
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return {key, EVP_PKEY_free};
}

CertPtr readCertificate(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return {nullptr, X509_free};
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return {certificate, X509_free};
}

// Written next to the target and renamed into place, so a crash never leaves
// half a key; private keys are created 0600 from the start.
bool writePem(const std::string& path, mode_t mode, const std::function<int(FILE*)>& write) {
    const std::string temporary = path + ".tmp";
    // The mode given to open is narrowed by the umask and ignored when an earlier run left the
    // temporary file behind, so fchmod sets it again before any content is written.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    ::fchmod(fd, mode);
    // Once fdopen succeeds the stream owns the descriptor, and fclose closes both; only when it
    // fails must the descriptor be closed by itself.
    FILE* file = ::fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        return false;
    }
    // The order matters: flush hands the buffered text to the kernel, fsync brings it to disk, and
    // only then may the rename replace the old file.
    const bool written = write(file) == 1 && std::fflush(file) == 0 && ::fsync(fd) == 0;
    std::fclose(file);
    return written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's key, "keyid" from the issuer's key identifier. A value OpenSSL cannot build gives
// false.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return false;
    // X509_add_ext stores a copy, so our extension is still ours to free; -1 appends it at the
    // end.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    return true;
}

// Null when there is no certificate object or no random serial number.
CertPtr newCertificate(EVP_PKEY* subjectKey, const char* commonName, long validDays) {
    CertPtr certificate(X509_new(), X509_free);
    unsigned char serial[16];
    if (!certificate || RAND_bytes(serial, sizeof serial) != 1) return CertPtr(nullptr, X509_free);
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    // With the top bit clear the serial stays positive and fits 16 bytes without an extra leading
    // zero in its encoding.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
    BN_free(number);
    // A day of slack before now covers clocks that disagree a little.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), validDays * 24 * 3600);
    X509_set_pubkey(certificate.get(), subjectKey);
    // This is the certificate's own name object, so the entries below change it in place. Issuer
    // name and signature are left to the caller.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Brivaro devserver"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return certificate;
}

// Checks the signature with the CA key, then that names and key identifiers fit the CA, then the
// remaining lifetime.
bool usableServerCertificate(X509* server, X509* ca, EVP_PKEY* caKey) {
    if (!server || X509_verify(server, caKey) != 1) return false;
    if (X509_check_issued(ca, server) != X509_V_OK) return false;
    // Renew a day ahead so a long test run does not cross the expiry.
    time_t soon = time(nullptr) + 24 * 3600;
    // X509_cmp_time gives 0 for a time it cannot read, which counts as unusable here, just like an
    // expiry within the next 24 hours.
    return X509_cmp_time(X509_get0_notAfter(server), &soon) > 0;
}

}  // namespace

std::optional<TlsFiles> ensureTlsFiles(const std::string& directory, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return refuse(error, "cannot create " + directory + ": " + ec.message());

    TlsFiles files{directory + "/ca.pem", directory + "/server.pem", directory + "/server-key.pem"};
    const std::string caKeyPath = directory + "/ca-key.pem";

    KeyPtr caKey = readKey(caKeyPath);
    CertPtr ca = readCertificate(files.caCertificatePath);
    // Key and certificate are only useful as a pair, so if either is absent or they don't match,
    // both are made again.
    if (!caKey || !ca || X509_check_private_key(ca.get(), caKey.get()) != 1) {
        caKey.reset(EVP_EC_gen("P-256"));
        if (!caKey) return refuse(error, "cannot make the CA key");
        ca = newCertificate(caKey.get(), "Brivaro devserver test CA", 3650);
        if (!ca) return refuse(error, "cannot make the CA certificate (no random serial number)");
        // Issuer and subject are the same name, which makes this certificate self-signed.
        X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
        const bool extended = addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") &&
                              addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
                              addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
        // Signing comes last because the signature covers the names and extensions; a later change
        // would invalidate it. X509_sign returns the signature's length, so zero or less is a
        // failure.
        if (!extended || X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) {
            return refuse(error, "cannot sign the CA certificate");
        }
        EVP_PKEY* rawCaKey = caKey.get();
        X509* rawCa = ca.get();
        // If the second write fails, the new key stands beside an old or absent certificate; the
        // pair check of the next run notices and starts over.
        if (!writePem(
                caKeyPath, 0600,
                [&](FILE* f) { return PEM_write_PrivateKey(f, rawCaKey, nullptr, nullptr, 0, nullptr, nullptr); }) ||
            !writePem(files.caCertificatePath, 0644, [&](FILE* f) { return PEM_write_X509(f, rawCa); })) {
            return refuse(error, "cannot write the CA into " + directory);
        }
    }

    CertPtr server = readCertificate(files.serverCertificatePath);
    KeyPtr serverKey = readKey(files.serverKeyPath);
    // The null tests come first, as the calls after them need both objects. A CA made just above
    // fails the signature check here, so an older server certificate is not returned with it.
    if (serverKey && server && X509_check_private_key(server.get(), serverKey.get()) == 1 &&
        usableServerCertificate(server.get(), ca.get(), caKey.get())) {
        return files;
    }

    serverKey.reset(EVP_EC_gen("P-256"));
    if (!serverKey) return refuse(error, "cannot make the server key");
    server = newCertificate(serverKey.get(), "localhost", 365);
    if (!server) return refuse(error, "cannot make the server certificate (no random serial number)");
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    const bool extended =
        addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
        addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
        addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
        addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    if (!extended || X509_sign(server.get(), caKey.get(), EVP_sha256()) <= 0) {
        return refuse(error, "cannot sign the server certificate");
    }
    EVP_PKEY* rawKey = serverKey.get();
    X509* rawServer = server.get();
    if (!writePem(files.serverKeyPath, 0600,
                  [&](FILE* f) { return PEM_write_PrivateKey(f, rawKey, nullptr, nullptr, 0, nullptr, nullptr); }) ||
        !writePem(files.serverCertificatePath, 0644, [&](FILE* f) { return PEM_write_X509(f, rawServer); })) {
        return refuse(error, "cannot write the server certificate into " + directory);
    }
    return files;
}

}  // namespace devserver
