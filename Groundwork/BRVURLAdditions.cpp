/*
 * Composes the sign-in URL from a host text and takes apart URLs that come back from the site. The
 * functions share no state and can be called in any order; bad input ends in an empty optional
 * rather than an error. For sign-in, the host text is split first, then a launch URL is built and
 * nested as a query value in the login URL.
 */
#include "Groundwork/BRVURLAdditions.h"

#include <string_view>

#include "Groundwork/BRVLog.h"
#include "Groundwork/BRVStringAdditions.h"

namespace groundwork {

namespace {

struct HostAndPort {
    std::string host;
    std::optional<int> port;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port"; nothing when the port
// part is not a port.
std::optional<HostAndPort> splitHost(const std::string& text) {
    // For "[::1]:8443" the host becomes "::1" without brackets and the port 8443. A colon with
    // nothing after it is refused in both forms, so an empty portText below can only mean that no
    // port was given.
    HostAndPort result;
    std::string_view portText;
    if (text.starts_with('[')) {
        size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        result.host = text.substr(1, close - 1);
        std::string_view after = std::string_view(text).substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            portText = after.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else if (size_t colon = text.find(':'); colon != std::string::npos) {
        result.host = text.substr(0, colon);
        portText = std::string_view(text).substr(colon + 1);
        if (portText.empty()) return std::nullopt;
    } else {
        result.host = text;
    }
    if (!portText.empty()) {
        // The limit of five digits keeps the sum below within int; "70000" passes here and is
        // turned down by the range check.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        int port = 0;
        for (char c : portText) port = port * 10 + (c - '0');
        if (port > 65535) return std::nullopt;
        result.port = port;
    }
    return result;
}

// A colon inside a host means an IPv6 address, which needs brackets so that its colons are not
// taken for the port separator.
std::string bracketedHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::optional<brv::Url> logInUrlWithHost(const std::optional<std::string>& host) {
    if (!host || host->empty()) return std::nullopt;
    auto split = splitHost(*host);
    if (!split || split->host.empty()) return std::nullopt;

    brv::Url::Components launch;
    launch.scheme = "https";
    launch.host = split->host;
    launch.port = split->port;
    launch.path = "/Brivaro/Pages/Recorder/LaunchRecorder.aspx";
    auto launchUrl = brv::Url::build(launch);
    if (!launchUrl) return std::nullopt;

    // Copying the launch components keeps scheme, host and port the same in both URLs.
    brv::Url::Components login = launch;
    login.path = "/Brivaro/Pages/Auth/Login.aspx";
    login.queryItems = {{"ReturnUrl", launchUrl->absoluteString()}};
    return brv::Url::build(login);
}

std::optional<brv::Url> urlWithDecodedParameters(const brv::Url& url) {
    if (!url.query()) return std::nullopt;
    auto bytes = base64DecodedData(*url.query());
    if (!bytes) return std::nullopt;
    for (char c : *bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    const std::string& text = url.absoluteString();
    std::string kept = text.substr(0, text.find('?'));
    return brv::Url::parse(kept + "?" + *bytes);
}

std::string urlStem(const brv::Url& url) {
    std::string authority = bracketedHost(url.host());
    if (url.port()) authority += ":" + std::to_string(*url.port());
    // Components: "/" first, then the segments below the root. A URL without
    // segments simply has no site folder in its stem.
    std::vector<std::string> components = url.pathComponents();
    std::string folders;
    // The first match guards the second: "/Brivaro/Pages/x" gives "/Brivaro/Pages", while
    // "/Other/Pages" adds no folder.
    if (components.size() > 1 && components[0] == "/" && components[1] == "Brivaro") {
        folders = "/Brivaro";
        if (components.size() > 2 && components[2] == "Pages") folders += "/Pages";
    }
    return url.scheme() + "://" + authority + folders;
}

std::optional<brv::Url> returnUrl(const brv::Url& url) {
    auto parameters = queryParameters(url.query().value_or(""));
    std::string names = "{";
    for (const auto& entry : parameters) names += "\n    " + entry.first + " = <redacted>;";
    names += parameters.empty() ? "}" : "\n}";
    // The names come from the URL, so they are passed as an argument; a "%" in them must not act
    // as a format.
    BRVLog("%s", names.c_str());

    auto found = parameters.find("ReturnURL");
    if (found == parameters.end()) return std::nullopt;
    // Unescaping comes after the split, so an encoded "&" or "=" inside the value cannot break it
    // apart.
    auto decoded = brv::removePercentEncoding(found->second);
    if (!decoded) return std::nullopt;
    return brv::Url::parse(*decoded);
}

bool isAuthRedirect(const brv::Url& url) { return url.path() == "/Brivaro/Pages/Recorder/AuthRedirect.aspx"; }

}  // namespace groundwork
