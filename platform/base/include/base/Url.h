#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brv {

// A URL value: an absolute URL ("https://host:8443/a/b?q=1#f") or a relative
// reference ("a/b?q"), kept as the text it was parsed from and split into its
// parts. Only ASCII URL text is accepted: spaces, control characters, non-ASCII
// bytes and broken percent escapes make parse() fail, so every Url in the
// program is well formed and its text can go on the wire as it stands.
class Url {
public:
    // The parts of a URL to be built, all as plain (decoded) text; build()
    // percent-encodes them. Query items keep their order; an item without a
    // value is written as its name alone.
    struct Components {
        std::string scheme;
        std::string host;  // a name, IPv4 text or a bracketed IPv6 literal
        std::optional<int> port;
        std::string path;  // "/"-separated; "/" itself is never escaped
        std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> queryItems;
        std::optional<std::string> fragment;
    };

    static std::optional<Url> parse(std::string_view text);
    // Nothing when a component cannot be part of a URL (a host with characters
    // outside a host name, a port outside 0...65535, a path that does not start
    // with "/" while there is a host, a scheme that is not a scheme name).
    static std::optional<Url> build(const Components& components);

    const std::string& absoluteString() const { return text_; }

    // Empty when absent, otherwise as written; host() without the brackets
    // around an IPv6 literal.
    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    bool hasAuthority() const { return hasAuthority_; }
    std::optional<int> port() const { return port_; }
    const std::string& user() const { return user_; }  // percent-encoded

    // The path with its percent escapes removed (the raw form when removing them
    // would not give UTF-8 text), and the path as it stands in the text.
    std::string path() const;
    const std::string& percentEncodedPath() const { return path_; }

    // Query and fragment as written (percent-encoded); nothing when the text
    // has no "?" / "#".
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // "/" first for an absolute path, then each non-empty segment decoded:
    // "/Brivaro/Pages/x" gives {"/", "Brivaro", "Pages", "x"}.
    std::vector<std::string> pathComponents() const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::string scheme_;
    bool hasAuthority_ = false;
    std::string user_;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// Which characters stay as they are when percent-encoding one part of a URL.
// Every other byte (and every byte of a non-ASCII character) becomes "%XX".
enum class UrlCharacters {
    Unreserved,  // A-Z a-z 0-9 - . _ ~ : the strictest form, safe anywhere
    Path,        // unreserved, sub-delimiters, ":" "@" and "/"
    QueryItem,   // the query characters except "&", "=", "+" and "#", so that an
                 // encoded name or value can never add or split a parameter
    Fragment,    // unreserved, sub-delimiters, ":" "@" "/" "?"
};

std::string percentEncode(std::string_view text, UrlCharacters keep);

// Decodes every "%XX"; nothing when an escape is broken or the decoded bytes
// are not valid UTF-8 ("+" is not a space here: that is a form-encoding rule).
std::optional<std::string> removePercentEncoding(std::string_view text);

}  // namespace brv
