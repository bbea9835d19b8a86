/*
 * Makes a certificate authority with OpenSSL and issues server certificates signed with its key.
 * Both kinds start from newCertificate, which leaves issuer, extensions and signature open; the
 * caller sets the issuer, adds the extensions and signs last, since the signature covers
 * everything before it. The authority's key and certificate stay in Impl for the object's life,
 * and issuing only reads them. Steps guarded by check() report failure as an exception.
 */
#include "tests/support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/Hex.h"

#include <cstdio>
#include <stdexcept>

namespace brv::test {

namespace {

std::string sha256Of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    X509_digest(certificate, EVP_sha256(), digest, &length);
    return brv::hexLower(digest, length);
}

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Values such as "hash" and "keyid:always" are worked out from the certificates in this
    // context, so the subject must already have its public key and the issuer its key identifier.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // The certificate takes a copy, appended at the end (-1), so this function still owns the
    // extension and frees it.
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* subjectKey, const std::string& commonName) {
    X509* certificate = X509_new();
    // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(certificate, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear the serial fits in 16 DER bytes, as no leading zero is needed to mark
    // it positive.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
    X509_set_pubkey(certificate, subjectKey);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    return certificate;
}

void writeCertificate(X509* certificate, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open certificate file");
    PEM_write_X509(file, certificate);
    std::fclose(file);
}

void writeKey(EVP_PKEY* key, const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open key file");
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

}  // namespace

struct TestCertificateAuthority::Impl {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& directory, const std::string& commonName)
    : impl_(std::make_unique<Impl>()), directory_(directory) {
    impl_->key = newKey();
    impl_->certificate = newCertificate(impl_->key, commonName);
    // The issuer is the certificate's own subject and the key below is its own, which makes this a
    // self-signed root.
    X509_set_issuer_name(impl_->certificate, X509_get_subject_name(impl_->certificate));
    addExtension(impl_->certificate, impl_->certificate, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(impl_->certificate, impl_->certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Server certificates copy this identifier through "keyid:always", which fails when the issuer
    // has none.
    addExtension(impl_->certificate, impl_->certificate, NID_subject_key_identifier, "hash");
    check(X509_sign(impl_->certificate, impl_->key, EVP_sha256()) > 0, "sign authority");
    // Only the certificate goes to disk; the signing key stays in memory.
    certificatePath_ = directory_ + "/ca.pem";
    writeCertificate(impl_->certificate, certificatePath_);
}

TestCertificateAuthority::~TestCertificateAuthority() {
    X509_free(impl_->certificate);
    EVP_PKEY_free(impl_->key);
}

// The key and certificate are freed before returning, so the files and the fingerprint are what
// remains. Using a stem again overwrites both of its files.
TestCertificate TestCertificateAuthority::issueServerCertificate(const std::string& stem) const {
    EVP_PKEY* key = newKey();
    X509* certificate = newCertificate(key, "localhost");
    X509_set_issuer_name(certificate, X509_get_subject_name(impl_->certificate));
    addExtension(certificate, impl_->certificate, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, impl_->certificate, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(certificate, impl_->certificate, NID_ext_key_usage, "serverAuth");
    // Host checks compare an address with IP entries and a name with DNS entries, so each needs
    // its own.
    addExtension(certificate, impl_->certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(certificate, impl_->certificate, NID_authority_key_identifier, "keyid:always");
    check(X509_sign(certificate, impl_->key, EVP_sha256()) > 0, "sign server certificate");

    TestCertificate result;
    result.certificatePath = directory_ + "/" + stem + ".pem";
    result.privateKeyPath = directory_ + "/" + stem + "-key.pem";
    // The hash covers the signature as well, so it can only be taken after signing.
    result.sha256 = sha256Of(certificate);
    writeCertificate(certificate, result.certificatePath);
    writeKey(key, result.privateKeyPath);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return result;
}

// Hashes the DER form, as issueServerCertificate does, so for a file written there the result
// equals that certificate's sha256. A file that cannot be opened also gives an empty string, not
// an exception.
std::string certificateFileSha256(const std::string& pemPath) {
    FILE* file = std::fopen(pemPath.c_str(), "r");
    if (!file) return {};
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!certificate) return {};
    std::string result = sha256Of(certificate);
    X509_free(certificate);
    return result;
}

}  // namespace brv::test
