#pragma once

#include <string>

namespace groundwork {

// Version texts for the SOAP user agent, the client description sent to the
// server and the start banner. Answers afresh on every request.
class BRVVersionInfo {
public:
    // The operating system's human-readable version: PRETTY_NAME of
    // /etc/os-release, else its VERSION_ID, else the kernel's name and release.
    static std::string osVersionString();
    // The main bundle's short version and build version.
    static std::string appVersionString();
    static std::string buildVersionString();

    // osVersionString() read from another os-release file (for tests).
    static std::string osVersionStringFromFile(const std::string& osReleasePath);
};

}  // namespace groundwork
