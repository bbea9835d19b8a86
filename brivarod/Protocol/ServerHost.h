#pragma once

// The server's address as the application hands it over: "host[:port]", where
// host is a DNS name or a dotted IPv4 address, or an IPv6 address in brackets,
// and port is 1 to 65535.

#include <optional>
#include <string>

namespace brivarod {

struct ServerHost {
    std::string host;      // as written, brackets included for IPv6
    std::string bareHost;  // without brackets: the sign-in cookie's domain
    std::optional<int> port;
};

// Nothing when the text is not of that form.
std::optional<ServerHost> parseServerHost(const std::string& hostname);

}  // namespace brivarod
