/*
 * Turns a host text, a path and parameters into an https address, or into nothing when the host
 * does not parse or the path lacks its leading slash. Both functions leave the host's syntax to
 * parseServerHost, so they agree on which hosts are valid.
 */
#include "brivarod/Networking/ServerUrl.h"

#include "base/Url.h"
#include "brivarod/Protocol/ServerHost.h"

namespace brivarod {

std::optional<std::string> makeServerUrl(const std::string& hostname, const std::string& path,
                                         const QueryParameters& parameters) {
    const std::optional<ServerHost> host = parseServerHost(hostname);
    if (!host || path.empty() || path.front() != '/') return std::nullopt;

    std::string url = "https://" + host->host;
    if (host->port) url += ":" + std::to_string(*host->port);
    url += brv::percentEncode(path, brv::UrlCharacters::Path);
    if (!parameters.empty()) {
        url += '?';
        bool first = true;
        for (const auto& [name, value] : parameters) {
            if (!first) url += '&';
            first = false;
            // Each name and value is encoded before joining, so the separators stay plain: x=1 and
            // y=2 give ?x=1&y=2.
            url += brv::percentEncode(name, brv::UrlCharacters::QueryItem) + "=" +
                   brv::percentEncode(value, brv::UrlCharacters::QueryItem);
        }
    }
    return url;
}

std::optional<std::string> hostWithoutPort(const std::string& hostname) {
    const std::optional<ServerHost> host = parseServerHost(hostname);
    if (!host) return std::nullopt;
    return host->bareHost;
}

}  // namespace brivarod
