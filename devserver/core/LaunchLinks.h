// The launch links the site's pages hand to the recorder and the recorder's
// OAuth sign-in hands back: "brivaro://<site>/recorderlaunch?" and a query
// that names the page's choice (a, s, f, d), the user, when it expires, a
// nonce and an HMAC-SHA256 over everything before it. The key is made at
// random when the server starts and never leaves memory, so a link outlives
// neither its minutes nor the server that signed it, and each link signs in
// once.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Clock.h"

namespace devserver {

class LaunchLinks {
public:
    // How long a link may wait between the page and the sign-in.
    static constexpr std::chrono::seconds kValidFor{300};
    static constexpr const char* kConsumerKey = "brivarointernal";

    explicit LaunchLinks(brv::Clock& clock);

    // The decoded query of a link to `site` (host and port as the browser
    // named them) for `userName`, carrying `choice` (name and value pairs, in
    // order) ahead of the signed members.
    std::string signedQuery(const std::string& site, const std::vector<std::pair<std::string, std::string>>& choice,
                            const std::string& userName);

    // The user name a link signs in, when `uri` is a link this server signed
    // for `site`, unexpired and not used before; otherwise nothing, with the
    // reason (which never quotes the signature) in *why.
    std::optional<std::string> verify(const std::string& uri, const std::string& site, std::string* why);

private:
    std::string mac(const std::string& text) const;

    brv::Clock& clock_;
    std::string key_;
    std::mutex mutex_;
    std::set<std::string> usedNonces_;
};

}  // namespace devserver
