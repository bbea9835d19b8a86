#pragma once

#include <memory>
#include <string>

namespace brv::test {

// A server certificate issued for tests, with its files and its fingerprint.
struct TestCertificate {
    std::string certificatePath;  // PEM
    std::string privateKeyPath;   // PEM, unencrypted
    std::string sha256;           // lower-case hex SHA-256 of the DER certificate
};

// A throw-away certificate authority made at test start (EC P-256 keys), so no
// key or certificate is ever checked in. Its certificates name 127.0.0.1 and
// localhost and are valid from a day ago for thirty days.
class TestCertificateAuthority {
public:
    // Writes the authority's certificate and key into `directory`.
    TestCertificateAuthority(const std::string& directory, const std::string& commonName = "Brivaro Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::string& certificatePath() const { return certificatePath_; }

    // A fresh key and certificate, files named after `stem`.
    TestCertificate issueServerCertificate(const std::string& stem) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string directory_;
    std::string certificatePath_;
};

// SHA-256 (lower-case hex) of the first certificate in a PEM file; empty when
// the file holds none.
std::string certificateFileSha256(const std::string& pemPath);

}  // namespace brv::test
