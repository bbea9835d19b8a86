/*
 * Parses media types and splits multipart bodies by plain scanning, without copying the part
 * bytes. parseParts finds the first delimiter, then alternates between afterDelimiter, which tells
 * a closing delimiter from one that opens another part, and readPart, which separates headers from
 * bytes. parseMediaType walks its parameters with a position that readParameter advances. Names
 * are lowered while reading, so lookups must pass lower-case names. The first problem ends a parse
 * with no partial result, and its reason goes to the caller's string if there is one.
 */
#include "devserver/core/MultipartRelated.h"

#include <algorithm>
#include <cctype>

namespace devserver {

namespace {

std::string lowerPart(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string_view trim(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// RFC 2045 token characters.
bool isTokenChar(char c) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. Either way non-ASCII text is no token.
    if (c <= 0x20 || c >= 0x7f) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// all_of is true for an empty range, so emptiness has to be refused separately.
bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

void setWhy(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

}  // namespace

const std::string* MediaType::parameter(const std::string& lowerCaseName) const {
    const auto found = parameters.find(lowerCaseName);
    return found == parameters.end() ? nullptr : &found->second;
}

namespace {

std::size_t skipBlanks(std::string_view text, std::size_t position) {
    while (position < text.size() && (text[position] == ' ' || text[position] == '\t')) ++position;
    return position;
}

// A quoted value from the opening quote at `position` on; `position` ends
// past the closing quote. Null text when the quote is never closed.
const char* readQuotedValue(std::string_view text, std::size_t& position, std::string& value) {
    // Steps over the opening quote, then appends to `value`, which the caller passes in empty. A
    // backslash makes the next character literal, so the quoted text "a\"b" yields a"b and the
    // inner quote does not end the value.
    ++position;
    while (position < text.size()) {
        const char c = text[position++];
        if (c == '"') return nullptr;
        if (c == '\\') {
            if (position == text.size()) break;
            value += text[position++];
        } else {
            value += c;
        }
    }
    return "unterminated quoted parameter";
}

// One `name=value` from `position` on, up to and past the ';' that ends it;
// what is wrong with it when it is malformed.
const char* readParameter(std::string_view text, std::size_t& position, std::string& name, std::string& value) {
    const std::size_t equals = text.find('=', position);
    if (equals == std::string_view::npos) return "parameter without a value";
    const std::string_view rawName = trim(text.substr(position, equals - position));
    if (!isToken(rawName)) return "malformed parameter name";
    name = lowerPart(rawName);
    position = equals + 1;
    // The quote must follow "=" directly. In `a= "x"` the blank sends the value down the token
    // branch, where the quotes make it malformed.
    if (position < text.size() && text[position] == '"') {
        if (const char* problem = readQuotedValue(text, position, value)) return problem;
    } else {
        const std::size_t end = std::min(text.find(';', position), text.size());
        const std::string_view token = trim(text.substr(position, end - position));
        // A slash is not a token character, so type=text/xml is refused while type="text/xml" is
        // read.
        if (!isToken(token)) return "malformed parameter value";
        value = std::string(token);
        position = end;
    }
    position = skipBlanks(text, position);
    if (position < text.size()) {
        // Matters after a quoted value, which can end before the ";": `a="x"y` is refused here.
        // The unquoted branch already stopped at a ";" or the end of the text.
        if (text[position] != ';') return "text after a parameter value";
        ++position;
    }
    return nullptr;
}

}  // namespace

std::optional<MediaType> parseMediaType(std::string_view text, std::string* why) {
    MediaType result;
    const std::size_t semicolon = text.find(';');
    const std::string_view full = trim(text.substr(0, semicolon));
    const std::size_t slash = full.find('/');
    // The slash found is the first one, so "a/b/c" fails too: its subtype "b/c" still holds a
    // slash and is no token.
    if (slash == std::string_view::npos || !isToken(full.substr(0, slash)) || !isToken(full.substr(slash + 1))) {
        setWhy(why, "not a media type");
        return std::nullopt;
    }
    result.type = lowerPart(full);

    std::size_t position = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
    while (position < text.size()) {
        position = skipBlanks(text, position);
        if (position == text.size()) break;  // a trailing ";"
        std::string key;
        std::string value;
        if (const char* problem = readParameter(text, position, key, value)) {
            setWhy(why, problem);
            return std::nullopt;
        }
        // The key is already in lower case, so "Type" and "type" count as the same parameter.
        // Refusing the repeat avoids having to choose between two values.
        if (result.parameters.count(key)) {
            setWhy(why, "parameter given twice: " + key);
            return std::nullopt;
        }
        result.parameters.emplace(key, std::move(value));
    }
    return result;
}

const std::string* MimePart::header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? nullptr : &found->second;
}

std::optional<std::string> MimePart::contentId() const {
    const std::string* value = header("content-id");
    // Three characters is the least that leaves an id between the brackets, so "<>" counts as no
    // Content-ID.
    if (!value || value->size() < 3 || value->front() != '<' || value->back() != '>') return std::nullopt;
    return value->substr(1, value->size() - 2);
}

bool MultipartRelated::isValidBoundary(const std::string& boundary) {
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') return false;
    const std::string_view allowed = "'()+_,-./:=? ";
    // The lambda takes unsigned char because isalnum is undefined for negative values other than
    // EOF.
    return std::all_of(boundary.begin(), boundary.end(), [&](unsigned char c) {
        return std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

namespace {

// Splits one part into headers and body. The part starts right after the
// CRLF that ends its delimiter line.
bool readPart(std::string_view part, MimePart* out, std::string* why) {
    std::string_view headerBlock;
    // A part without headers begins with the blank line itself. Otherwise the first empty line
    // divides it: in "A: b\r\n\r\nxy" it is found at 4, the header block is "A: b" and the body
    // starts at 8.
    if (part.substr(0, 2) == "\r\n") {
        out->body = part.substr(2);  // a part without headers
    } else {
        const std::size_t blank = part.find("\r\n\r\n");
        if (blank == std::string_view::npos) {
            setWhy(why, "part without the blank line after its headers");
            return false;
        }
        headerBlock = part.substr(0, blank);
        out->body = part.substr(blank + 4);
    }
    if (headerBlock.size() > MultipartRelated::kMaxHeaderBytes) {
        setWhy(why, "part headers too long");
        return false;
    }

    std::string lastName;
    // Continuation lines count towards the cap as well, so 32 lines pass and a 33rd is refused,
    // however few headers they form.
    for (std::size_t lines = 0; !headerBlock.empty(); ++lines) {
        if (lines == MultipartRelated::kMaxHeaderLines) {
            setWhy(why, "too many part header lines");
            return false;
        }
        const std::size_t end = std::min(headerBlock.find("\r\n"), headerBlock.size());
        const std::string_view line = headerBlock.substr(0, end);
        // The last line has no CRLF in the block, so end + 2 would pass its end; remove_prefix
        // must not be given more than the size.
        headerBlock.remove_prefix(std::min(end + 2, headerBlock.size()));
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (lastName.empty()) {
                setWhy(why, "continuation line before any header");
                return false;
            }
            // A folded header is joined with one space in place of the line break and its blanks:
            // "a;" followed by "  b" becomes "a; b".
            out->headers[lastName] += " " + std::string(trim(line));
            continue;
        }
        const std::size_t colon = line.find(':');
        // The name is not trimmed, so a blank before the colon is refused, as is a line that
        // starts with the colon.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            setWhy(why, "malformed part header");
            return false;
        }
        lastName = lowerPart(line.substr(0, colon));
        if (out->headers.count(lastName)) {
            setWhy(why, "part header given twice: " + lastName);
            return false;
        }
        out->headers[lastName] = std::string(trim(line.substr(colon + 1)));
    }
    return true;
}

// After a delimiter: "--" closes the body; otherwise optional blanks and a
// CRLF open the next part. Returns the position after them, or npos.
std::size_t afterDelimiter(std::string_view body, std::size_t position, bool* closing) {
    *closing = body.substr(position, 2) == "--";
    // Callers pass a position just past a delimiter they found in the body. It is therefore at
    // most body.size(), and substr does not throw even when the body ends there.
    if (*closing) return position + 2;
    while (position < body.size() && (body[position] == ' ' || body[position] == '\t')) ++position;
    // Also catches a longer line that merely starts with the boundary: with boundary "ab", the
    // line "--abc" leaves "c" here and the whole body is refused.
    if (body.substr(position, 2) != "\r\n") return std::string_view::npos;
    return position + 2;
}

}  // namespace

std::optional<std::vector<MimePart>> MultipartRelated::parseParts(std::string_view body, const std::string& boundary,
                                                                  std::string* why) {
    if (!isValidBoundary(boundary)) {
        setWhy(why, "invalid boundary");
        return std::nullopt;
    }
    const std::string dashBoundary = "--" + boundary;
    const std::string delimiter = "\r\n" + dashBoundary;

    // The first delimiter opens the body, or follows a preamble.
    std::size_t position;
    // At the very start of the body the delimiter has no CRLF before it, so it is compared without
    // one.
    if (body.substr(0, dashBoundary.size()) == dashBoundary) {
        position = dashBoundary.size();
    } else {
        const std::size_t found = body.find(delimiter);
        if (found == std::string_view::npos) {
            setWhy(why, "no opening boundary");
            return std::nullopt;
        }
        position = found + delimiter.size();
    }

    std::vector<MimePart> parts;
    bool closing = false;
    position = afterDelimiter(body, position, &closing);
    if (position == std::string_view::npos) {
        setWhy(why, "malformed boundary line");
        return std::nullopt;
    }
    while (!closing) {
        // Checked before another part is read, so eight parts followed by the closing delimiter
        // pass and a ninth is refused.
        if (parts.size() == kMaxParts) {
            setWhy(why, "too many parts");
            return std::nullopt;
        }
        // The CRLF before a delimiter belongs to the delimiter, not to the part. In
        // "--b\r\n\r\nxy\r\n--b--" position is 5 and next is 9, so readPart gets "\r\nxy" and the
        // body is "xy".
        const std::size_t next = body.find(delimiter, position);
        if (next == std::string_view::npos) {
            setWhy(why, "no closing boundary");
            return std::nullopt;
        }
        MimePart part;
        if (!readPart(body.substr(position, next - position), &part, why)) return std::nullopt;
        parts.push_back(std::move(part));
        position = afterDelimiter(body, next + delimiter.size(), &closing);
        if (position == std::string_view::npos) {
            setWhy(why, "malformed boundary line");
            return std::nullopt;
        }
    }
    // Reached when the first delimiter is already the closing one, as in "--b--". Callers rely on
    // a returned list having at least one part.
    if (parts.empty()) {
        setWhy(why, "no parts");
        return std::nullopt;
    }
    // Whatever follows the closing delimiter is the epilogue, which carries nothing.
    return parts;
}

const MimePart* findPartByContentId(const std::vector<MimePart>& parts, const std::string& contentId) {
    std::string_view id = contentId;
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    // An empty id, bare or as "<>", names no part. A part without a Content-ID cannot match
    // either, because an empty optional differs from every string. When parts share an id, the
    // first is returned, as a pointer that lasts only while the vector is unchanged.
    if (id.empty()) return nullptr;
    for (const MimePart& part : parts)
        if (part.contentId() == id) return &part;
    return nullptr;
}

}  // namespace devserver
