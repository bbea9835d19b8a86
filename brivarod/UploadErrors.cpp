/*
 * Builds the errors of an upload and turns them into two texts, one for the log and one for the
 * user. The factories fill just the fields their kind uses; the error then travels in the
 * UploadError variant until describe or localizedDescription visits it and picks the formatter for
 * the type it holds. The two differ in how far they open a failed reply: describe gives the HTTP
 * status alone, while localizedDescription looks in the body for the server's own message. One
 * table maps the upload API's error codes both ways, so parsing and printing can't drift apart.
 */
#include "brivarod/UploadErrors.h"

#include <type_traits>

#include <QJsonDocument>
#include <QJsonObject>

#include "base/Utf8.h"

namespace brivarod {

namespace {

// Longer texts are cut: the message is shown, not read as a document.
constexpr std::size_t kMaximumServerMessageBytes = 1000;

// Works in one pass from left to right and never looks again at what it has written, so "&amp;lt;"
// becomes "&lt;" and is not unescaped twice. Entities outside the table, such as "&#39;", stay as
// they are.
std::string unescapeXml(std::string text) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, character] : kEntities) {
                if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
                    out += character;
                    i += std::char_traits<char>::length(entity);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The message a refusing server wrote into its reply: the upload API's error
// object ({"Error": {"Message": ...}}) or the store's error document
// (<Error>...<Message>...</Message>...</Error>). Nothing else of the body is
// read: it can echo the request's signature.
std::optional<std::string> serverMessage(const std::string& body) {
    std::string message;
    QJsonParseError parseError{};
    const QJsonDocument json =
        QJsonDocument::fromJson(QByteArray(body.data(), static_cast<qsizetype>(body.size())), &parseError);
    // A reply that parses as a JSON object is settled here, even without a message: Qt gives an
    // empty object or string for a missing or mistyped value, so the text just stays empty and the
    // XML search isn't tried.
    if (parseError.error == QJsonParseError::NoError && json.isObject()) {
        message = json.object().value("Error").toObject().value("Message").toString().toStdString();
    } else if (body.find("<Error>") != std::string::npos) {
        // Finds the first Message element by plain search, not by parsing. The opening tag is 9
        // bytes long: with it at offset 20 and the closing tag at 42, the text starts at 29 and is
        // 13 bytes long. If either tag is missing, the message stays empty.
        const auto start = body.find("<Message>");
        const auto end = start == std::string::npos ? start : body.find("</Message>", start);
        if (end != std::string::npos) message = unescapeXml(body.substr(start + 9, end - start - 9));
    }
    if (message.size() > kMaximumServerMessageBytes) {
        // The cut may split a UTF-8 character, so its trailing bytes and then its lead byte are
        // dropped. A three-byte character at offsets 998 to 1000 loses its last byte to the cut;
        // removing the two left gives 998 bytes. A multi-byte character that ends right at the
        // limit goes too.
        message.resize(kMaximumServerMessageBytes);
        // Not in the middle of a character.
        while (!message.empty() && (static_cast<unsigned char>(message.back()) & 0xC0) == 0x80) message.pop_back();
        if (!message.empty() && static_cast<unsigned char>(message.back()) >= 0xC0) message.pop_back();
    }
    // Checked after the cut, which leaves whole characters, so shortening can't make a good text
    // fail here. Bytes taken from an XML body have had no check before this one.
    if (message.empty() || !brv::isValidUtf8(message)) return std::nullopt;
    return message;
}

// Joins several lambdas into one visitor by inheriting from them; the using line puts their call
// operators in one overload set, without which the call would be ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The switch has no default, so a compiler can warn when a new kind lacks a name; the return after
// it covers values outside the enumeration.
const char* kindName(NetworkClientError::Kind kind) {
    switch (kind) {
    case NetworkClientError::Kind::encodingError: return "encodingError";
    case NetworkClientError::Kind::decodingError: return "decodingError";
    case NetworkClientError::Kind::networkError: return "networkError";
    case NetworkClientError::Kind::unsuccessfulResponseStatusCode: return "unsuccessfulResponseStatusCode";
    case NetworkClientError::Kind::internalError: return "internalError";
    }
    return "internalError";
}

// A template because FileUploaderError and PartUploaderError each have a Kind of their own with
// the same two values.
template <class Kind>
const char* uploaderKindName(Kind kind) {
    return kind == Kind::internalError ? "internalError" : "interruptedNetworkError";
}

std::string contentStoreWireCode(const ContentStoreError& error) {
    switch (error.code) {
    case ContentStoreError::Code::accessDenied: return "AccessDenied";
    case ContentStoreError::Code::noSuchUpload: return "NoSuchUpload";
    case ContentStoreError::Code::slowDown: return "SlowDown";
    case ContentStoreError::Code::unknown: return error.unknownCode;
    }
    return error.unknownCode;
}

std::string describeNetworkClientError(const NetworkClientError& e) {
    std::string text = std::string("NetworkClient.Error.") + kindName(e.kind) + "(";
    switch (e.kind) {
    case NetworkClientError::Kind::encodingError:
    case NetworkClientError::Kind::decodingError:
    case NetworkClientError::Kind::internalError:
        // The body of a reply is left out on purpose: it can echo signatures.
        text += e.message;
        break;
    case NetworkClientError::Kind::networkError:
        // An error of this kind made without the factory may hold no platform error; the
        // parentheses then stay empty.
        if (e.platformError)
            text += e.platformError->domain() + " " + std::to_string(e.platformError->code()) + ": " +
                    e.platformError->message();
        break;
    case NetworkClientError::Kind::unsuccessfulResponseStatusCode: text += std::to_string(e.statusCode); break;
    }
    return text + ")";
}

}  // namespace

NetworkClientError NetworkClientError::encoding(std::string message) {
    NetworkClientError e;
    e.kind = Kind::encodingError;
    e.message = std::move(message);
    return e;
}

// The body is kept for callers that want the raw reply; neither description prints it for this
// kind.
NetworkClientError NetworkClientError::decoding(std::string message, std::string body) {
    NetworkClientError e;
    e.kind = Kind::decodingError;
    e.message = std::move(message);
    e.body = std::move(body);
    return e;
}

NetworkClientError NetworkClientError::network(brv::Error error) {
    NetworkClientError e;
    e.kind = Kind::networkError;
    e.platformError = std::move(error);
    return e;
}

// Keeps the body because localizedDescription searches it for the server's message; describe
// prints only the status.
NetworkClientError NetworkClientError::unsuccessfulStatus(long statusCode, std::string body) {
    NetworkClientError e;
    e.kind = Kind::unsuccessfulResponseStatusCode;
    e.statusCode = statusCode;
    e.body = std::move(body);
    return e;
}

NetworkClientError NetworkClientError::internal(std::string message) {
    NetworkClientError e;
    e.kind = Kind::internalError;
    e.message = std::move(message);
    return e;
}

namespace {

struct WireCode {
    const char* text;
    UploadServiceError::Code code;
};

// Read in both directions, by withWireCode and wireCode. The code unknown must not have a row:
// wireCode relies on finding none to return the stored text. A new code needs one, or its wire
// text would be read as unknown.
constexpr WireCode kUploadServiceCodes[] = {
    {"SessionNotFound", UploadServiceError::Code::sessionNotFound},
    {"UploadNotFound", UploadServiceError::Code::uploadNotFound},
    {"InvalidParameter", UploadServiceError::Code::invalidParameter},
    {"UnauthorizedToUpload", UploadServiceError::Code::unauthorizedToUpload},
    {"UnexpectedServiceError", UploadServiceError::Code::unexpectedServiceError},
    {"InternalServerError", UploadServiceError::Code::internalServerError},
};

}  // namespace

// The fields success and errorSource keep their defaults here, so a caller that has read them from
// the reply must set them afterwards.
UploadServiceError UploadServiceError::withWireCode(const std::string& wireCode, std::string message) {
    UploadServiceError e;
    e.message = std::move(message);
    for (const auto& known : kUploadServiceCodes) {
        if (wireCode == known.text) {
            e.code = known.code;
            return e;
        }
    }
    e.code = Code::unknown;
    e.unknownCode = wireCode;
    return e;
}

std::string UploadServiceError::wireCode() const {
    for (const auto& known : kUploadServiceCodes)
        if (known.code == code) return known.text;
    return unknownCode;
}

ContentStoreError ContentStoreError::accessDenied() {
    return ContentStoreError{Code::accessDenied, {}, "Access Denied"};
}

ContentStoreError ContentStoreError::noSuchUpload() {
    return ContentStoreError{Code::noSuchUpload,
                             {},
                             "The specified multipart upload does not exist. The upload ID might be invalid, or "
                             "the multipart upload might have been aborted or completed."};
}

ContentStoreError ContentStoreError::slowDown() {
    return ContentStoreError{Code::slowDown, {}, "Reduce your request rate."};
}

// std::visit needs a lambda for each type in UploadError, so adding a type without one here stops
// the build. They must all return std::string, as a visitor has a single result type.
std::string describe(const UploadError& error) {
    return std::visit(
        Overloaded{
            [](const NetworkClientError& e) { return describeNetworkClientError(e); },
            [](const UploadServiceError& e) {
                return "UploadService.Error(code: " + e.wireCode() + ", message: " + e.message + ")";
            },
            [](const ContentStoreError& e) {
                return "ContentStore.Error(code: " + contentStoreWireCode(e) + ", message: " + e.message + ")";
            },
            [](const FileUploaderError& e) {
                return std::string("FileUploader.Error.") + uploaderKindName(e.kind) + "(" + e.message + ")";
            },
            [](const PartUploaderError& e) {
                return std::string("PartUploader.Error.") + uploaderKindName(e.kind) + "(" + e.message + ")";
            },
            [](const LogUploaderError& e) { return "LogUploader.Error.internalError(" + e.message + ")"; },
            [](const brv::Error& e) {
                return "Error(domain: " + e.domain() + ", code: " + std::to_string(e.code()) + ", " + e.message() + ")";
            },
        },
        error);
}

std::string localizedDescription(const UploadError& error) {
    return std::visit(Overloaded{
                          [](const NetworkClientError& e) -> std::string {
                              switch (e.kind) {
                              case NetworkClientError::Kind::encodingError:
                                  return "Could not encode the request: " + e.message;
                              case NetworkClientError::Kind::decodingError:
                                  return "Could not decode the server's reply: " + e.message;
                              case NetworkClientError::Kind::networkError:
                                  return e.platformError ? e.platformError->message() : std::string("Network error");
                              case NetworkClientError::Kind::unsuccessfulResponseStatusCode:
                                  // A 403 whose body carries the message Access Denied shows that
                                  // text; with an empty body the same reply reads "The server
                                  // answered with HTTP status 403".
                                  if (auto message = serverMessage(e.body)) return *message;
                                  return "The server answered with HTTP status " + std::to_string(e.statusCode);
                              case NetworkClientError::Kind::internalError: return e.message;
                              }
                              return e.message;
                          },
                          [](const UploadServiceError& e) { return e.message; },
                          [](const ContentStoreError& e) { return e.message; },
                          [](const FileUploaderError& e) { return e.message; },
                          [](const PartUploaderError& e) { return e.message; },
                          [](const LogUploaderError& e) { return e.message; },
                          [](const brv::Error& e) { return e.message(); },
                      },
                      error);
}

}  // namespace brivarod
