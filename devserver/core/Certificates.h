// The test CA and the server certificate that devserver (and the s3rver it
// starts) present. Made once in the state folder and kept across runs so that a
// client configured with the CA path keeps trusting later runs.
#pragma once

#include <optional>
#include <string>

namespace devserver {

struct TlsFiles {
    std::string caCertificatePath;      // what clients put into their CA bundle setting
    std::string serverCertificatePath;  // leaf for 127.0.0.1 and localhost, signed by the CA
    std::string serverKeyPath;          // mode 0600
};

// Loads the CA and the server certificate from `directory`, making whatever is
// missing (EC P-256 keys, SHA-256 signatures). A server certificate that no
// longer chains to the CA on disk or expires within a day is made again.
std::optional<TlsFiles> ensureTlsFiles(const std::string& directory, std::string* error);

}  // namespace devserver
