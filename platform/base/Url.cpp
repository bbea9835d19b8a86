/*
 * Splits URL text into components, assembles URLs from components and converts percent escapes.
 * parse() first checks the characters of the whole text, then cuts off scheme, fragment, query and
 * authority in that order, and what remains is the path. The pieces are stored still escaped;
 * path() and pathComponents() decode when called. build() escapes its input, writes one text and
 * hands that to parse(), so a built URL passes the same checks as a parsed one.
 */
#include "base/Url.h"

#include <cstdint>

#include "base/Utf8.h"

namespace brv {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// The caller must have checked isHex(); any other character gives a meaningless number.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelimiter(char c) {
    switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
    }
}
bool isGenDelimiter(char c) {
    switch (c) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@': return true;
    default: return false;
    }
}

// "%" is in none of the sets, so text that is already escaped gets escaped again: "%20" becomes
// "%2520".
bool keeps(UrlCharacters set, char c) {
    if (isUnreserved(c)) return true;
    switch (set) {
    case UrlCharacters::Unreserved: return false;
    case UrlCharacters::Path: return isSubDelimiter(c) || c == ':' || c == '@' || c == '/';
    case UrlCharacters::QueryItem:
        // "&" and "=" would split the item in two or end its name, and many readers of form data
        // take "+" for a space.
        if (c == '&' || c == '=' || c == '+') return false;
        return isSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?';
    case UrlCharacters::Fragment: return isSubDelimiter(c) || c == ':' || c == '@' || c == '/' || c == '?';
    }
    return false;
}

bool isSchemeName(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Every character of a URL text must be one that a URL can carry, and every
// "%" must start a two-digit escape.
bool hasOnlyUrlCharacters(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // i is below size(), so the subtraction cannot wrap, and the length test must come
            // before the two reads.
            if (text.size() - i < 3 || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (!isUnreserved(c) && !isSubDelimiter(c) && !isGenDelimiter(c)) return false;
    }
    return true;
}

bool isRegName(std::string_view host) {
    for (char c : host)
        if (!isUnreserved(c) && !isSubDelimiter(c) && c != '%') return false;
    return true;
}

bool isIpv6Literal(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host)
        if (!isHex(c) && c != ':' && c != '.') return false;
    return true;
}

std::optional<int> parsePort(std::string_view digits) {
    // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
    // test. Leading zeros count towards the five.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

struct Authority {
    std::string user;
    std::string host;
    std::optional<int> port;
};

// [user@]host[:port], the host a name or a bracketed IPv6 literal.
std::optional<Authority> parseAuthority(std::string_view authority) {
    Authority parts;
    // The last "@" ends the user part, so an earlier one stays in user, which is kept as written.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.user = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    // The bracketed form has to be handled first, since its own colons would be mistaken for the
    // one before a port. "[::1]:8080" gives host "::1" and port 8080.
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view literal = authority.substr(1, close - 1);
        if (!isIpv6Literal(literal)) return std::nullopt;
        parts.host = std::string(literal);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        size_t portColon = authority.rfind(':');
        // Without a colon portColon is npos, and substr() then takes the whole authority as the
        // host.
        std::string_view host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
        if (!isRegName(host)) return std::nullopt;
        parts.host = std::string(host);
    }
    // A colon with nothing after it, as in "host:", leaves the port unset and is no error.
    if (!portText.empty()) {
        parts.port = parsePort(portText);
        if (!parts.port) return std::nullopt;
    }
    return parts;
}

// "//host[:port]" of components with a host; none when they cannot make one.
std::optional<std::string> authorityText(const Url::Components& c) {
    std::string text = "//";
    // A colon cannot occur in a host name, so it marks an IPv6 literal. Components carry the
    // literal without brackets, the way parse() stores it, and the brackets are put back here.
    if (c.host.find(':') != std::string::npos) {
        if (!isIpv6Literal(c.host)) return std::nullopt;
        text += "[" + c.host + "]";
    } else {
        // Host names are never escaped: a host that needs escapes is not one
        // this program talks to, and escaping could hide a "/" or "@" trick.
        for (char ch : c.host)
            if (!isUnreserved(ch)) return std::nullopt;
        text += c.host;
    }
    if (c.port) {
        if (*c.port < 0 || *c.port > 65535) return std::nullopt;
        text += ":" + std::to_string(*c.port);
    }
    return text;
}

// An item without a value is written without "=", so it stays distinct from one with an empty
// value: a with none and b with "" give "?a&b=". An empty list still gives "?".
std::string queryText(const std::vector<std::pair<std::string, std::optional<std::string>>>& items) {
    std::string text = "?";
    bool first = true;
    for (const auto& [name, value] : items) {
        if (!first) text += "&";
        first = false;
        text += percentEncode(name, UrlCharacters::QueryItem);
        if (value) text += "=" + percentEncode(*value, UrlCharacters::QueryItem);
    }
    return text;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (!hasOnlyUrlCharacters(text)) return std::nullopt;

    Url url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // A scheme is the text before the first ":" when no "/", "?" or "#" comes
    // first and it is a scheme name; otherwise this is a relative reference.
    size_t colon = rest.find(':');
    // With no delimiter this is npos, the largest value, so the comparison below still accepts a
    // colon, as in "mailto:x".
    size_t firstDelimiter = rest.find_first_of("/?#");
    if (colon != std::string_view::npos && colon < firstDelimiter && isSchemeName(rest.substr(0, colon))) {
        url.scheme_ = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }

    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (fragment.find('#') != std::string_view::npos) return std::nullopt;
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query_ = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        url.hasAuthority_ = true;

        auto parts = parseAuthority(authority);
        if (!parts) return std::nullopt;
        url.user_ = std::move(parts->user);
        url.host_ = std::move(parts->host);
        url.port_ = parts->port;
    }
    // Brackets belong to IPv6 literals only.
    if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    if (url.query_ && url.query_->find_first_of("[]") != std::string::npos) return std::nullopt;
    if (url.fragment_ && url.fragment_->find_first_of("[]") != std::string::npos) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

std::optional<Url> Url::build(const Components& c) {
    std::string text;
    if (!c.scheme.empty()) {
        if (!isSchemeName(c.scheme)) return std::nullopt;
        text = c.scheme + ":";
    }
    if (!c.host.empty()) {
        auto authority = authorityText(c);
        if (!authority) return std::nullopt;
        text += *authority;
        // A relative path would run into the host: "h" and "x" would be read back as host "hx".
        if (!c.path.empty() && c.path[0] != '/') return std::nullopt;
    } else {
        // A port is written only as part of an authority, so without a host it would be lost
        // silently.
        if (c.port) return std::nullopt;
        // Without a host, "//" would be read back as the start of one.
        if (c.path.starts_with("//")) return std::nullopt;
    }
    text += percentEncode(c.path, UrlCharacters::Path);
    if (c.queryItems) text += queryText(*c.queryItems);
    if (c.fragment) text += "#" + percentEncode(*c.fragment, UrlCharacters::Fragment);
    return parse(text);
}

// Falls back to the escaped text when the decoded bytes are not UTF-8, as with "%FF".
std::string Url::path() const {
    if (auto decoded = removePercentEncoding(path_)) return *decoded;
    return path_;
}

// Splits before decoding, so an escaped slash stays inside its component: "/a%2Fb/c" gives "/",
// "a/b" and "c". Empty segments from doubled or trailing slashes are dropped.
std::vector<std::string> Url::pathComponents() const {
    std::vector<std::string> components;
    if (path_.starts_with('/')) components.emplace_back("/");
    size_t start = 0;
    while (start <= path_.size()) {
        size_t slash = path_.find('/', start);
        if (slash == std::string::npos) slash = path_.size();
        std::string_view segment = std::string_view(path_).substr(start, slash - start);
        if (!segment.empty()) {
            auto decoded = removePercentEncoding(segment);
            components.push_back(decoded ? *decoded : std::string(segment));
        }
        // After the last segment slash equals size(), so start passes the end and the loop stops.
        start = slash + 1;
    }
    return components;
}

std::string percentEncode(std::string_view text, UrlCharacters keep) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (keeps(keep, c)) {
            out += c;
        } else {
            // The byte must be unsigned, or the shift could yield a negative index into digits.
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> removePercentEncoding(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (text.size() - i < 3 || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    // Checked once on the whole result, since one character may span several escapes: "%C3%A9" is
    // a single letter.
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

}  // namespace brv
