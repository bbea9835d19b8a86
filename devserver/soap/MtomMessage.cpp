/*
 * Splits a multipart/related body into parts and finds the one that holds the SOAP envelope.
 * Parsing goes through the Content-Type first, whose parameters give the boundary and the start
 * id, then walks the body from delimiter to delimiter with one moving offset. Each part's headers
 * are read before its content, because the blank line after them marks where the content begins. A
 * refusal at any step returns nothing and writes its reason if the caller gave a place for one. A
 * message that is returned has at least one part and a root that can be found by id.
 */
#include "MtomMessage.h"

#include <algorithm>
#include <cctype>

namespace devserver::soap {
namespace {

// RFC 2046 caps a boundary at 70 characters; a few more parts than any client
// sends keeps a hostile body from making a long list.
constexpr std::size_t kMaxBoundaryLength = 70;
constexpr std::size_t kMaxParts = 16;
// Counted per part. Thirty-two lines and the closing blank line pass, the thirty-third header line
// is refused.
constexpr std::size_t kMaxHeaderLines = 32;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// plain char can yield for bytes above 127.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Strips one pair of quotes at most; a lone quote character is shorter than two and stays as it
// is.
std::string unquote(const std::string& text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') return text.substr(1, text.size() - 2);
    return text;
}

bool fail(std::string* reason, const std::string& why) {
    if (reason) *reason = why;
    return false;
}

// Lets an optional-returning function record the reason and leave in one return statement, as fail
// does for the bool ones.
std::nullopt_t refuse(std::string* reason, const std::string& why) {
    fail(reason, why);
    return std::nullopt;
}

// Reads the header lines of a part that starts at `at`; leaves `at` on the
// first byte of its content.
bool readHeaders(const std::string& body, std::size_t& at, MimePart& part, std::string* reason) {
    for (std::size_t lines = 0;; ++lines) {
        const std::size_t end = body.find("\r\n", at);
        if (end == std::string::npos) return fail(reason, "part headers do not end");
        // An empty line ends the headers. This test comes before the limit and the colon test, so
        // a part without headers is accepted.
        if (end == at) {
            at = end + 2;
            return true;
        }
        if (lines == kMaxHeaderLines) return fail(reason, "too many part header lines");
        const std::string line = body.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return fail(reason, "malformed part header line");
        // Lower-case names let contentId look up "content-id" however the client wrote it. A
        // repeated header replaces the earlier value.
        part.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        at = end + 2;
    }
}

}  // namespace

std::string MimePart::contentId() const {
    const auto it = headers.find("content-id");
    if (it == headers.end()) return {};
    const std::string& value = it->second;
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>') return value.substr(1, value.size() - 2);
    return value;
}

std::map<std::string, std::string> headerParameters(const std::string& value) {
    std::map<std::string, std::string> parameters;
    std::size_t at = 0;
    bool first = true;
    // The bound is inclusive so that an empty value still gets one round, which stores an empty
    // media type. After the last item `at` is size + 1 and the loop ends.
    while (at <= value.size()) {
        // A quoted value may hold ";" (start ids rarely do, but types can).
        std::size_t end = at;
        bool quoted = false;
        while (end < value.size() && (quoted || value[end] != ';')) {
            if (value[end] == '"') quoted = !quoted;
            ++end;
        }
        // For `a/b; c="x;y"` the items are `a/b` and `c="x;y"`, since the semicolon inside the
        // quotes does not split.
        const std::string item = trim(value.substr(at, end - at));
        if (first) {
            parameters[""] = lower(item);
            first = false;
        } else if (!item.empty()) {
            const std::size_t equals = item.find('=');
            if (equals != std::string::npos)
                parameters[lower(trim(item.substr(0, equals)))] = unquote(trim(item.substr(equals + 1)));
        }
        at = end + 1;
    }
    return parameters;
}

std::optional<MtomMessage> MtomMessage::parse(const std::string& contentType, const std::string& body,
                                              std::string* reason) {
    const auto parameters = headerParameters(contentType);
    auto parameter = [&](const char* name) {
        const auto it = parameters.find(name);
        return it == parameters.end() ? std::string() : it->second;
    };
    if (parameter("") != "multipart/related") return refuse(reason, "not multipart/related");
    // The type is compared without regard to case, but the boundary below keeps its case because
    // it must match the body byte for byte.
    if (lower(parameter("type")) != "application/xop+xml")
        return refuse(reason, "multipart type is not application/xop+xml");
    const std::string boundary = parameter("boundary");
    if (boundary.empty() || boundary.size() > kMaxBoundaryLength)
        return refuse(reason, "missing or overlong boundary");

    MtomMessage message;
    message.startId = parameter("start");
    if (message.startId.size() >= 2 && message.startId.front() == '<' && message.startId.back() == '>')
        message.startId = message.startId.substr(1, message.startId.size() - 2);

    // The first delimiter may open the body or follow a preamble line.
    const std::string delimiter = "--" + boundary;
    std::size_t at;
    if (body.compare(0, delimiter.size(), delimiter) == 0) {
        at = delimiter.size();
    } else {
        // The line break is part of the search, so a delimiter text in the middle of a preamble
        // line does not count.
        const std::size_t found = body.find("\r\n" + delimiter);
        if (found == std::string::npos) return refuse(reason, "no boundary delimiter");
        at = found + 2 + delimiter.size();
    }

    while (true) {
        // Here `at` is just past a delimiter, at most at the end of the body, so compare cannot
        // throw; at the very end it finds no match and the line break test refuses the body.
        if (body.compare(at, 2, "--") == 0) break;  // close delimiter
        // Transport padding may follow a delimiter before its line break.
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
        if (body.compare(at, 2, "\r\n") != 0) return refuse(reason, "delimiter not followed by a line break");
        at += 2;
        if (message.parts.size() == kMaxParts) return refuse(reason, "too many parts");

        MimePart part;
        if (!readHeaders(body, at, part, reason)) return std::nullopt;
        // The line break before a delimiter belongs to the delimiter, so it is not in the content.
        // Content that ends in its own line break keeps that one.
        const std::size_t next = body.find("\r\n" + delimiter, at);
        if (next == std::string::npos) return refuse(reason, "part does not end with a delimiter");
        part.content = body.substr(at, next - at);
        message.parts.push_back(std::move(part));
        at = next + 2 + delimiter.size();
    }
    if (message.parts.empty()) return refuse(reason, "no parts");
    // Without a start parameter the first part is the root. It still needs a Content-ID, as an
    // empty id matches no part.
    if (message.startId.empty()) message.startId = message.parts.front().contentId();
    if (!message.root()) return refuse(reason, "no part has the start id");
    return message;
}

// The pointer leads into `parts` and holds only while the message lives and that list is
// unchanged. With duplicate ids the first part wins.
const MimePart* MtomMessage::partWithId(const std::string& contentId) const {
    if (contentId.empty()) return nullptr;
    for (const auto& part : parts)
        if (part.contentId() == contentId) return &part;
    return nullptr;
}

}  // namespace devserver::soap
