#pragma once

// A launch link from the site: "brivaro://<site>/recorderlaunch?" and the
// Base64 of a query whose "a" (record, browse, play), "s", "f" and "d" name
// what to record into. The decoded link is also the credential the OAuth
// sign-in sends, so it is held in memory only and never logged whole:
// description() leaves the query out.

#include <map>
#include <optional>
#include <string>

#include "base/Url.h"

namespace brivaro {

class BRVLaunchLink {
public:
    // Decodes and classifies `url`. A link whose query is missing or does not
    // decode keeps its path and site and names nothing.
    explicit BRVLaunchLink(const brv::Url& url);

    // The link with its query decoded: the sign-in credential.
    const std::string& signedURL() const { return signedURL_; }
    const std::string& path() const { return path_; }
    // Host and port as the link names them: the site.
    const std::string& serverName() const { return serverName_; }
    const std::map<std::string, std::string>& parameters() const { return parameters_; }
    const std::optional<std::string>& folderId() const { return folderId_; }
    const std::optional<std::string>& sessionId() const { return sessionId_; }
    // Scheme, site and path, without the query.
    std::string description() const;

private:
    void classify();

    std::string signedURL_;
    std::string scheme_;
    std::string path_;
    std::string serverName_;
    std::map<std::string, std::string> parameters_;
    std::optional<std::string> folderId_;
    std::optional<std::string> sessionId_;
};

}  // namespace brivaro
