#pragma once

// The address of a call to the server's API: "https://" + host + path + query.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brivarod {

// Query parameters in the order they are to be written.
using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// `hostname` is a bare host name or IPv4 address, or a bracketed IPv6 address,
// each optionally followed by ":port" (a test server listens on a port of its
// own). Nothing when the parts form no valid address: an empty or malformed
// host, a path not starting with "/". The path and the query items are
// percent-encoded; a query is written only when there are parameters.
std::optional<std::string> makeServerUrl(const std::string& hostname, const std::string& path,
                                         const QueryParameters& parameters = {});

// The host of a `hostname` as given to makeServerUrl, without its port (the
// domain of the sign-in cookie); nothing when it is not a valid host.
std::optional<std::string> hostWithoutPort(const std::string& hostname);

}  // namespace brivarod
