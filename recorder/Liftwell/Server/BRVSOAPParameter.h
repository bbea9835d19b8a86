#pragma once

// The values a SOAP call of the daemon can carry as parameters, and the
// error constants its SOAP client and upload code share.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace liftwell {

inline constexpr const char* kBrivaroErrorDomain = "Brivaro";
// The server's reason for refusing a call, copied from its reply header.
inline constexpr const char* kServerErrorCodeKey = "X-BRVErrorCode";
inline constexpr const char* kInnerErrorKey = "innererrorkey";
inline constexpr const char* kResponseBodyKey = "responsebodykey";

// Errors of the HTTP client under the SOAP calls: a status outside 200-299.
inline constexpr const char* kHTTPClientErrorDomain = "BRVHTTPClientErrorDomain";
inline constexpr long kHTTPClientBadServerResponse = -1011;
inline constexpr const char* kHTTPStatusKey = "httpstatus";

// Transport failures, with the URL loading system's numbers so that the job
// service tells cancellations and network trouble apart the same way.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr long kURLErrorCancelled = -999;
inline constexpr long kURLErrorTimedOut = -1001;
inline constexpr long kURLErrorCannotFindHost = -1003;
inline constexpr long kURLErrorCannotConnectToHost = -1004;
inline constexpr long kURLErrorNetworkConnectionLost = -1005;
inline constexpr long kURLErrorUnknown = -1;

struct BRVGuid {
    std::string theGuid = "00000000-0000-0000-0000-000000000000";
    std::string soapParameterValue() const { return "<guid xsi:type=\"s1:guid\">" + theGuid + "</guid>"; }
};

// A number with the type it was stored as, which decides how it is written
// inside arrays and dictionaries.
struct BRVSOAPNumber {
    enum class Kind { Int32, Int64, UInt64, Double, Bool };
    Kind kind = Kind::Int64;
    std::string text;  // its plain decimal form

    static BRVSOAPNumber int32(std::int32_t value);
    static BRVSOAPNumber int64(std::int64_t value);
    static BRVSOAPNumber uint64(std::uint64_t value);
    static BRVSOAPNumber real(double value);
    static BRVSOAPNumber boolean(bool value);
};

// Raw bytes: sent as the MTOM attachment.
struct BRVSOAPData {
    std::shared_ptr<const std::string> bytes;
};

struct BRVSOAPNull {};

class BRVSOAPParameter;
using BRVSOAPDictionary = std::vector<std::pair<std::string, BRVSOAPParameter>>;  // in enumeration order
using BRVSOAPArray = std::vector<BRVSOAPParameter>;

class BRVSOAPParameter {
public:
    using Value =
        std::variant<BRVSOAPNull, std::string, BRVSOAPNumber, BRVSOAPDictionary, BRVSOAPArray, BRVGuid, BRVSOAPData>;
    BRVSOAPParameter() = default;
    BRVSOAPParameter(std::string text) : value_(std::move(text)) {}
    BRVSOAPParameter(const char* text) : value_(std::string(text)) {}
    BRVSOAPParameter(BRVSOAPNumber number) : value_(std::move(number)) {}
    BRVSOAPParameter(BRVSOAPDictionary dictionary) : value_(std::move(dictionary)) {}
    BRVSOAPParameter(BRVSOAPArray array) : value_(std::move(array)) {}
    BRVSOAPParameter(BRVGuid guid) : value_(std::move(guid)) {}
    BRVSOAPParameter(BRVSOAPData data) : value_(std::move(data)) {}

    const Value& value() const { return value_; }
    bool isNull() const { return std::holds_alternative<BRVSOAPNull>(value_); }
    const BRVSOAPData* data() const { return std::get_if<BRVSOAPData>(&value_); }

private:
    Value value_;
};

}  // namespace liftwell
