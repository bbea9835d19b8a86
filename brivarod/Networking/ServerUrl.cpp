#include "Networking/ServerUrl.h"

#include <cctype>

#include "base/Url.h"

namespace brivarod {

namespace {

bool isValidPort(const std::string& text) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long port = std::stol(text);
    return port >= 1 && port <= 65535;
}

// Dot-separated labels of letters, digits and "-", none empty and none
// starting or ending with "-" (also covers dotted IPv4 addresses).
bool isValidHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t labelStart = 0;
    while (true) {
        const std::size_t dot = host.find('.', labelStart);
        const std::string label =
            host.substr(labelStart, dot == std::string::npos ? std::string::npos : dot - labelStart);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string::npos) return true;
        labelStart = dot + 1;
    }
}

bool isValidIpv6Literal(const std::string& address) {
    if (address.size() < 2 || address.find(':') == std::string::npos) return false;
    for (char c : address)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
}

struct HostAndPort {
    std::string host;  // as written, brackets included for IPv6
    std::string bareHost;
};

std::optional<HostAndPort> parseHostname(const std::string& hostname) {
    std::string host;
    std::string bare;
    std::string rest;
    if (!hostname.empty() && hostname.front() == '[') {
        const std::size_t close = hostname.find(']');
        if (close == std::string::npos) return std::nullopt;
        bare = hostname.substr(1, close - 1);
        if (!isValidIpv6Literal(bare)) return std::nullopt;
        host = hostname.substr(0, close + 1);
        rest = hostname.substr(close + 1);
    } else {
        const std::size_t colon = hostname.find(':');
        bare = hostname.substr(0, colon);
        if (!isValidHostName(bare)) return std::nullopt;
        host = bare;
        rest = colon == std::string::npos ? std::string() : hostname.substr(colon);
    }
    if (!rest.empty() && (rest.front() != ':' || !isValidPort(rest.substr(1)))) return std::nullopt;
    return HostAndPort{host + rest, bare};
}

}  // namespace

std::optional<std::string> makeServerUrl(const std::string& hostname, const std::string& path,
                                         const QueryParameters& parameters) {
    const std::optional<HostAndPort> host = parseHostname(hostname);
    if (!host || path.empty() || path.front() != '/') return std::nullopt;

    std::string url = "https://" + host->host + brv::percentEncode(path, brv::UrlCharacters::Path);
    if (!parameters.empty()) {
        url += '?';
        bool first = true;
        for (const auto& [name, value] : parameters) {
            if (!first) url += '&';
            first = false;
            url += brv::percentEncode(name, brv::UrlCharacters::QueryItem) + "=" +
                   brv::percentEncode(value, brv::UrlCharacters::QueryItem);
        }
    }
    return url;
}

std::optional<std::string> hostWithoutPort(const std::string& hostname) {
    const std::optional<HostAndPort> host = parseHostname(hostname);
    if (!host) return std::nullopt;
    return host->bareHost;
}

}  // namespace brivarod
