/*
 * Splits a server address into host and optional port, and refuses the whole text when any part is
 * malformed. An opening bracket selects the IPv6 path, where inet_pton judges the address; other
 * text must pass the host name check. Both paths leave what follows the host in one remainder, so
 * the port rule is written once.
 */
#include "brivarod/Protocol/ServerHost.h"

#include <arpa/inet.h>

#include <cctype>

namespace brivarod {

namespace {

std::optional<int> parsePort(const std::string& text) {
    // Five digits at most keep the sum below 100000, so int cannot overflow before the range
    // check. Leading zeros pass: "00080" gives 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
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
        // An empty label comes from a leading, trailing or doubled dot, so "example.com." is
        // refused.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (dot == std::string::npos) return true;
        labelStart = dot + 1;
    }
}

bool isIpv6Address(const std::string& address) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

std::optional<ServerHost> parseServerHost(const std::string& hostname) {
    ServerHost result;
    std::string rest;
    if (!hostname.empty() && hostname.front() == '[') {
        const std::size_t close = hostname.find(']');
        if (close == std::string::npos) return std::nullopt;
        result.bareHost = hostname.substr(1, close - 1);
        if (!isIpv6Address(result.bareHost)) return std::nullopt;
        result.host = hostname.substr(0, close + 1);
        rest = hostname.substr(close + 1);
    } else {
        const std::size_t colon = hostname.find(':');
        // Without a colon, npos makes substr take the whole text. An unbracketed "::1" yields an
        // empty host and is refused.
        result.bareHost = hostname.substr(0, colon);
        if (!isValidHostName(result.bareHost)) return std::nullopt;
        result.host = result.bareHost;
        if (colon != std::string::npos) rest = hostname.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        // "example.com:" reaches parsePort with empty text and fails; a missing port is accepted
        // only without the colon.
        result.port = parsePort(rest.substr(1));
        if (!result.port) return std::nullopt;
    }
    return result;
}

}  // namespace brivarod
