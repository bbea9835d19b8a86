/*
 * Holds the checks and conversions between HTTP text and the values the upload handlers work with.
 * A request passes through cookieValue and jsonBody, then BodyReader takes typed members out of
 * the object, and the form checks decide whether a text may be used as an id, path or part list.
 * Replies leave through reply and refuse, which share one JSON format. Apart from BodyReader,
 * which remembers its first problem, the functions keep no state between calls.
 */
#include "devserver/upload/UploadWire.h"

#include "Groundwork/BRVLog.h"
#include "base/Utf8.h"

#include <QJsonDocument>
#include <QJsonValue>

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace devserver::upload {

namespace {

// Strips spaces and tabs only; text made of nothing else becomes empty.
std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Searches every Cookie header and returns the first match; names are case-sensitive. An empty
// value is returned as empty text, so the caller can tell it from a missing cookie.
std::optional<std::string> cookieValue(const Request& request, const std::string& name) {
    size_t count = request.get_header_value_count("Cookie");
    for (size_t i = 0; i < count; ++i) {
        const std::string header = request.get_header_value("Cookie", i);
        size_t start = 0;
        // start may equal the size, which yields one last empty piece; the next step sets it to
        // size + 1 and ends the loop before substr could throw.
        while (start <= header.size()) {
            size_t end = header.find(';', start);
            if (end == std::string::npos) end = header.size();
            std::string pair = trimmed(header.substr(start, end - start));
            // Splits at the first equals sign, so a value may contain more of them: "a=b=" gives
            // name "a" and value "b=".
            size_t equals = pair.find('=');
            if (equals != std::string::npos && trimmed(pair.substr(0, equals)) == name) {
                std::string value = trimmed(pair.substr(equals + 1));
                // The length test keeps a lone quote from being taken as both the opening and the
                // closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                    value = value.substr(1, value.size() - 2);
                return value;
            }
            start = end + 1;
        }
    }
    return std::nullopt;
}

// Parameters are ignored and case does not matter, so "Application/JSON; charset=utf-8" passes.
// Without a semicolon, find gives npos and substr takes the whole text.
bool isJsonContentType(const std::string& contentType) {
    std::string type = trimmed(contentType.substr(0, contentType.find(';')));
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type == "application/json";
}

// Accepts the 8-4-4-4-12 form in either case, without braces. The version digits are not looked
// at, so ids made elsewhere pass too.
bool isGuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) return false;
    }
    return true;
}

// The limit of 1024 counts bytes, not characters. "cam/a.mp4" passes; "/a", "a//b" and "a/" fail
// on an empty component, and "../a" on its dots.
bool isSafeFilePath(const std::string& path) {
    if (path.empty() || path.size() > 1024 || !brv::isValidUtf8(path)) return false;
    // Read as unsigned, so the bytes of non-ASCII UTF-8 characters, 0x80 and up, do not count as
    // negative and fall under the control character test.
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f || c == '\\') return false;
    }
    size_t start = 0;
    while (true) {
        size_t end = path.find('/', start);
        std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// Only the form is checked; whether the id belongs to the file is decided against the record in
// the handlers.
bool isStorageUploadId(const std::string& id) {
    if (id.empty() || id.size() > 1024) return false;
    for (unsigned char c : id) {
        bool allowed =
            std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
        if (!allowed) return false;
    }
    return true;
}

std::optional<std::vector<int>> parseChunkIndexes(const std::string& text) {
    if (text.empty() || text.size() > 64 * 1024) return std::nullopt;
    std::vector<int> numbers;
    size_t start = 0;
    while (true) {
        size_t end = text.find(',', start);
        std::string item = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // At most nine digits keeps the value at 999999999 or less, which fits an int without
        // overflow. Refusing a leading zero rules out 0 itself and spellings such as "01"; an
        // empty item rules out "1,,2" and "1,".
        if (item.empty() || item.size() > 9 || item[0] == '0') return std::nullopt;
        int value = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        numbers.push_back(value);
        // Reached only after a number was added, so a returned list is never empty. Order and
        // repeats are kept as sent.
        if (end == std::string::npos) return numbers;
        start = end + 1;
    }
}

std::string iso8601Utc(std::chrono::system_clock::time_point time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    // The variant that fills the caller's buffer, as gmtime shares one buffer between threads.
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

QJsonObject errorBody(const std::string& errorCode, const std::string& message) {
    QJsonObject error{{"ErrorCode", QString::fromStdString(errorCode)},
                      {"Message", QString::fromStdString(message)},
                      {"Success", false},
                      {"ErrorSource", "UploadApi"}};
    return QJsonObject{{"Error", error}};
}

QJsonObject signedUrlObject(const std::string& url, const std::string& method, const std::string& expiration) {
    return QJsonObject{{"Url", QString::fromStdString(url)},
                       {"HttpMethod", QJsonObject{{"Method", QString::fromStdString(method)}}},
                       {"Expiration", QString::fromStdString(expiration)}};
}

// An explicit null counts as absent. Nothing returned while ok() still holds means an optional
// member was left out; once a problem is set, further reads do nothing, so the first one is what
// gets reported.
std::optional<std::string> BodyReader::text(const char* name, bool required) {
    if (!ok()) return std::nullopt;
    QJsonValue value = body_.value(QLatin1String(name));
    if (value.isUndefined() || value.isNull()) {
        if (required) problem_ = std::string("missing member \"") + name + "\"";
        return std::nullopt;
    }
    if (!value.isString()) {
        problem_ = std::string("member \"") + name + "\" is not a string";
        return std::nullopt;
    }
    return value.toString().toStdString();
}

std::optional<std::uint64_t> BodyReader::byteCount(const char* name, bool required) {
    if (!ok()) return std::nullopt;
    QJsonValue value = body_.value(QLatin1String(name));
    if (value.isUndefined() || value.isNull()) {
        if (required) problem_ = std::string("missing member \"") + name + "\"";
        return std::nullopt;
    }
    // toInteger() gives the fallback for a fraction or a value outside 64 bits.
    qint64 number = value.isDouble() ? value.toInteger(-1) : -1;
    // The negative test has to come first, because -1 cast to an unsigned type would be a huge
    // number.
    if (number < 0 || static_cast<std::uint64_t>(number) > kMaxObjectBytes) {
        problem_ = std::string("member \"") + name + "\" is not a byte count";
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(number);
}

std::optional<bool> BodyReader::flag(const char* name, bool required) {
    if (!ok()) return std::nullopt;
    QJsonValue value = body_.value(QLatin1String(name));
    if (value.isUndefined() || value.isNull()) {
        if (required) problem_ = std::string("missing member \"") + name + "\"";
        return std::nullopt;
    }
    // There is no conversion: 1 or "true" is refused, so a client must send a JSON boolean.
    if (!value.isBool()) {
        problem_ = std::string("member \"") + name + "\" is not a boolean";
        return std::nullopt;
    }
    return value.toBool();
}

std::string newGuid() {
    unsigned char bytes[16];
    // Throws rather than handing out an id built from unset bytes.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a file id");
    // Sets the version and variant bits of a random GUID: 0xAB becomes 0x4B here, and 0xFF becomes
    // 0xBF in the next step. The other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    // 36 characters and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string upperCase(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void reply(Response& response, int status, const QJsonObject& body) {
    response.status = status;
    QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The length is passed along, so the content does not depend on a terminating zero.
    response.set_content(std::string(json.constData(), static_cast<size_t>(json.size())), "application/json");
}

// The message goes to the exchange notes, the log and the client alike, so callers must not put
// signed URLs or tokens into it.
void refuse(Response& response, Exchange& exchange, int status, const std::string& errorCode,
            const std::string& message) {
    exchange.note("errorCode", errorCode);
    exchange.note("refusal", message);
    groundwork::BRVLog("Upload API refused a request (%d %s): %s", status, errorCode.c_str(), message.c_str());
    reply(response, status, errorBody(errorCode, message));
}

// On nothing the refusal is already in the response and the caller just returns. The statuses
// differ by cause: 415 for the type, 413 for the size, 400 for the content.
std::optional<QJsonObject> jsonBody(const Request& request, Response& response, Exchange& exchange) {
    if (!isJsonContentType(request.get_header_value("Content-Type"))) {
        refuse(response, exchange, 415, kInvalidParameter, "the body must be application/json");
        return std::nullopt;
    }
    // Checked before parsing, so an oversized body costs no parsing work.
    if (request.body.size() > kMaxBodyBytes) {
        refuse(response, exchange, 413, kInvalidParameter, "the body is too large");
        return std::nullopt;
    }
    QJsonParseError error{};
    QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(request.body.data(), static_cast<qsizetype>(request.body.size())), &error);
    // An array is valid JSON but still refused, because the handlers read members by name. An
    // empty body fails as a parse error.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        refuse(response, exchange, 400, kInvalidParameter, "the body is not a JSON object");
        return std::nullopt;
    }
    return document.object();
}

}  // namespace devserver::upload
