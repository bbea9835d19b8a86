/*
 * Builds the engine's error objects from numeric codes and logs errors with their call stack.
 * errorWithCustomUserInfo looks the code up in a fixed table, translates the pattern if the entry
 * says so, and lets formatMessage fill in the arguments. Formatting goes conversion by conversion:
 * readConversion splits one off, and argumentText prints the next argument by its own kind, so a
 * mismatched argument never reaches snprintf under the wrong type. BRVLogAndAssignError is the way
 * out for functions that report failure by a false result.
 */
#include "recorder/Recording/BRVErrors.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"

using namespace groundwork;

namespace {

// The pattern of one code, and whether it is looked up in the string table before its arguments go
// in.
struct CodeEntry {
    const char* message;
    bool localized;
};

// The engine's whole code table. The English text is also the string-table
// key of a localized message.
const std::map<BRVRErrorCode, CodeEntry>& codeTable() {
    // Built on the first call and shared after that. Arguments are matched to a pattern by
    // position, so changing the order of conversions here changes what callers must pass. Code -6
    // with 5 and "open" gives "Error status = 5: open".
    static const std::map<BRVRErrorCode, CodeEntry> table = {
        {-1, {"Unexpected condition is detected. Expected: %s", true}},
        {-2, {"False. Detail error information is not avilable. %s", true}},
        {-3, {"Argument is invalid. Expected: %s", true}},
        {-4, {"Value is Nil: %s", false}},
        {-5, {"Value is NULL: %s", false}},
        {-6, {"Error status = %d: %s", true}},
        {-10001, {"Timeout waiting for recording to start.", true}},
        {-20001, {"Requested action cannot be taken under the current recorder state.", true}},
        {-20002, {"Preview is not available for the specified device.", true}},
        {-20003, {"Audio level is not available because audio device is not set.", true}},
        {-20004, {"Specified device is not found.", true}},
        {-20005, {"Capture graph for specified stream is not yet ready.", true}},
        {-20006, {"Specified device is not available. Maybe disconnected.", true}},
        {-20007, {"Specified device is already selected.", true}},
        {-20008, {"Recording stopped because the device was turned off or disconnected: %@ (ID: %@)", true}},
        {-20501, {"The video device does not provide any format satisfying the constraints.", true}},
        {-20502, {"Failed to lock the video device to update the configuration.", true}},
        {-20503, {"Specified screen is not active.", true}},
        {-20504, {"Audio device needs to be specified for primary stream.", true}},
        {-21001, {"Failed to complete finishWritingWithCompletionHandler of local view. State=%d.", true}},
        {-21601, {"No AAC encoder matching to the criteria is found.", true}},
        {-21602, {"AAC encoder is not in running state.", true}},
        {-21603, {"AAC encoder has already started.", true}},
        {-21701, {"Failed to create raw sample file: %@", true}},
        {-21741, {"Failed to create hist file: %@", true}},
        {-21801, {"setVideoParams may be called only once.", false}},
        {-21802, {"setAudioParams may be called only once.", false}},
        {-21803, {"Specified audio sampling rate is not supported.", true}},
        {-21804,
         {"HLS segmentation failed because audio sample after end of video stream arrived under unexpected "
          "situation. (EP_HLS_SEGMENTER_LAST_VIDEO_UNEXPECTED)",
          true}},
        {-21851, {"HLS segmentation failed because of timeout.", true}},
        {-21852, {"Internal error code to indicate that buffer is full.", false}},
        {-21901, {"Broadcast uploader start PUT API call failed (%d). URL = %@, Headers = %@, Body = %@", true}},
        {-21902, {"Broadcast uploader stop DELETE API call failed (%d). URL = %@, Headers = %@, Body = %@", true}},
        {-21903, {"Broadcast uploader segment PUT API call failed (%d). URL = %@, Headers = %@, Body = %@", true}},
        {-22001, {"Samples are not delivered for %f seconds", true}},
        {-22002, {"All of the audio samples in this buffer are zero.", true}},
        {-22003, {"All of the pixels in this video frame have same color. (min=%@, max=%@)", true}},
        {-22004,
         {"Audio samples have large timing gap. Previous End = %.3lf, Current Start = %.3lf, Gap = %.3lf", true}},
        {-22005, {"Video samples have been dropped severely in front of encoder. ( %d / %d )", true}},
        {-22006,
         {"Encoder encountered max number of sample buffer delivery failures from OS media frameworks.  Failure "
          "count = %d.",
          true}},
        {-22007, {"Too many samples dropped. Can't ignore. Failure count = %d.", true}},
    };
    return table;
}

// A code outside the table still gives a usable error that names the code.
constexpr const char* kUnknownCodeMessage = "Unknown engine error.";

// For a number under "%s" or "%@"; width and precision are not applied. "%g" keeps six significant
// digits: 2.0 gives "2" and 1234567.0 gives "1.23457e+06". Text must not come here, since whatever
// is not an integer is read as a real.
std::string numberText(const BRVErrorArgument& arg) {
    char buf[64];
    if (arg.kind() == BRVErrorArgument::Kind::Integer) {
        std::snprintf(buf, sizeof buf, "%lld", arg.integer());
    } else {
        std::snprintf(buf, sizeof buf, "%g", arg.real());
    }
    return buf;
}

// Text under a width given in the conversion ("%-10s"); a precision cuts it.
std::string padded(const std::string& spec, const std::string& text) {
    if (spec == "%") return text;
    // The first call only measures, the second writes. "%-10" with "abc" needs 10 characters, so
    // the buffer gets 11 for the closing zero, and the resize takes that one off again.
    int needed = std::snprintf(nullptr, 0, (spec + "s").c_str(), text.c_str());
    if (needed <= 0) return text;
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    std::snprintf(out.data(), out.size(), (spec + "s").c_str(), text.c_str());
    out.resize(static_cast<size_t>(needed));
    return out;
}

}  // namespace

std::string BRVErrors::domain() { return brv::vendorPrefix(); }

// Null marks a code outside the table; errorWithCustomUserInfo chooses its fallback message by it.
const char* BRVErrors::messageFormatForCode(BRVRErrorCode code) {
    auto it = codeTable().find(code);
    return it == codeTable().end() ? nullptr : it->second.message;
}

bool BRVErrors::isLocalizedCode(BRVRErrorCode code) {
    auto it = codeTable().find(code);
    return it != codeTable().end() && it->second.localized;
}

namespace {

// A real loses its fraction toward zero: 2.9 gives 2 and -2.9 gives -2. Callers sort out text
// arguments first.
long long integerOf(const BRVErrorArgument& arg) {
    return arg.kind() == BRVErrorArgument::Kind::Integer ? arg.integer() : static_cast<long long>(arg.real());
}

double realOf(const BRVErrorArgument& arg) {
    return arg.kind() == BRVErrorArgument::Kind::Real ? arg.real() : static_cast<double>(arg.integer());
}

// The conversion in format must fit the type of value exactly, which is why argumentText puts
// "lld", "ll" with the letter, or a floating conversion after the flags itself. Output beyond 511
// characters is cut.
std::string printed(const std::string& format, auto value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format.c_str(), value);
    return buf;
}

// One argument under its conversion. A text argument is printed as text
// whatever the conversion asked for; a number under "%s" as a number.
std::string argumentText(const std::string& spec, char conversion, const BRVErrorArgument& arg) {
    const bool text = arg.kind() == BRVErrorArgument::Kind::Text;
    switch (conversion) {
    case '@':
    case 's': return text ? padded(spec, arg.text()) : numberText(arg);
    case 'd':
    case 'i':
    // "%c" prints the number and not the character: 65 comes out as "65". Text under a numeric
    // conversion is inserted without its width.
    case 'c': return text ? arg.text() : printed(spec + "lld", integerOf(arg));
    case 'u':
    case 'x':
    case 'X':
        // Negative integers wrap to 64 bits, so -1 under "%x" prints sixteen f digits.
        return text ? arg.text() : printed(spec + "ll" + conversion, static_cast<unsigned long long>(integerOf(arg)));
    default:  // f F e E g G
        return text ? arg.text() : printed(spec + conversion, realOf(arg));
    }
}

// A conversion at format[start] ('%'): its flags, width and precision (as
// "%<flags>"), its conversion character, and where the text after it
// begins. No conversion character when the format ends inside it.
struct Conversion {
    std::string spec;
    std::optional<char> conversion;
    std::size_t end;
};

// Length modifiers are skipped and not kept, because argumentText adds the one that fits its own
// value type. For "%.3lf" spec becomes "%.3", the "l" is passed over, the conversion is 'f', and
// end lies just after it.
Conversion readConversion(const std::string& format, std::size_t start) {
    std::size_t j = start + 1;
    std::string spec = "%";
    while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos)
        spec += format[j++];
    while (j < format.size() && std::string_view("hlLqjzt").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) return {spec, std::nullopt, format.size()};
    return {spec, format[j], j + 1};
}

}  // namespace

// Each conversion takes the next argument. The argument's own kind decides how
// it is printed when it does not match the conversion, so a wrong call prints
// a readable value instead of reading memory as the wrong type; a missing
// argument prints nothing.
std::string BRVErrors::formatMessage(const std::string& format, const std::vector<BRVErrorArgument>& arguments) {
    std::string out;
    // Index of the next unused argument. It moves on only for a conversion that prints one, so
    // "%%" and unsupported conversions use up none.
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            out += format[i++];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        const Conversion read = readConversion(format, i);
        if (!read.conversion) {
            // The format ends inside a conversion, so the rest is copied as it stands: "100%"
            // stays "100%".
            out.append(format, i, std::string::npos);
            break;
        }
        i = read.end;
        // The letters let through here are the ones argumentText handles; its default branch
        // relies on getting nothing but the floating-point ones.
        if (std::string_view("@sdiuxXfFeEgGc").find(*read.conversion) == std::string_view::npos) {
            out += read.spec;
            out += *read.conversion;
            continue;
        }
        // "( %d / %d )" with 3 and 10 gives "( 3 / 10 )"; with 3 alone the second place stays
        // empty. Inserted text is not scanned again, so a percent sign inside a URL is kept as it
        // is.
        if (next < arguments.size()) out += argumentText(read.spec, *read.conversion, arguments[next++]);
    }
    return out;
}

brv::Error BRVErrors::errorWithCustomUserInfo(const UserInfo& userInfo, BRVRErrorCode code,
                                              const std::vector<BRVErrorArgument>& arguments) {
    UserInfo info = userInfo;
    std::string message;
    if (const char* format = messageFormatForCode(code)) {
        // Translated before the arguments go in, since the bare English pattern is the key. A
        // translation must keep the order of the conversions: numbered ones such as "%1$@" are not
        // understood and would be copied as text.
        std::string text = isLocalizedCode(code) ? brv::Bundle::main().localizedString(format) : std::string(format);
        message = formatMessage(text, arguments);
    } else {
        message = kUnknownCodeMessage;
    }
    // Replaces a description the caller may have put under this key, so the user info and the
    // error carry the same message.
    info[BRVRLocalizedDescriptionKey] = message;
    return brv::Error(domain(), static_cast<long>(code), message, std::nullopt, std::move(info));
}

void BRVLogErrorObject(const brv::Error& error, const char* file, int line, const char* function) {
    // The call stack, one frame per line, as the symbols the runtime can give.
    std::string stack = "(\n";
    void* frames[64];
    int count = backtrace(frames, 64);
    // If no symbols can be had, the stack is logged as an empty pair of brackets. The names belong
    // to the same allocation as the array, so one free releases them all.
    if (char** symbols = backtrace_symbols(frames, count)) {
        for (int k = 0; k < count; ++k) {
            stack += "    ";
            stack += symbols[k];
            stack += k + 1 < count ? ",\n" : "\n";
        }
        std::free(symbols);
    }
    stack += ")";
    BRVLog("%s:%d (%s) Error: %s %ld\n%s\n%s", file ? file : "(null)", line, function ? function : "(null)",
           error.domain().c_str(), error.code(), error.localizedDescription().c_str(), stack.c_str());
}

// The constant false lets a failing function log, hand out the error and return in one statement.
bool BRVLogAndAssignError(const brv::Error& error, brv::Error* out, brv::SourceLocation where) {
    BRVLogErrorObject(error, where.file, where.line, where.function);
    brv::assignError(out, error);
    return false;
}
