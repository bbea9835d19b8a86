#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Groundwork/SOAP/SoapValue.h"
#include "recorder/Services/RuntimeConfig.h"

namespace brivaro {

// What a sign-in call of the recorder service answers, read from the reply's
// result element. A plain value made once per sign-in.
struct LoginResult {
    bool LoginSuccess = false;
    // An absent element counts as not supported.
    bool RecorderIsSupported = false;
    std::optional<std::string> RecorderDownloadUrl;
    RuntimeConfig runtimeConfig;
    // The DataXML element's text as UTF-16 with a byte-order mark.
    std::optional<std::string> DataXML;
    std::optional<std::string> defaultFolderId;
    bool IsLockedOut = false;
    bool EulaAcceptanceRequired = false;
    std::optional<std::string> presetFolderId;
    bool ShouldUseSSLForReceiver = false;
    std::optional<std::string> CurrentRecorderVersion;
    bool AllowAdvertisementOfNewClientVersions = false;
    bool UserIsRecorderAdmin = false;
    // The lowest build that may use the new upload API; empty or absent: none.
    std::optional<std::string> UploadApiMacRecorderMinVersion;
    std::int64_t HLSBroadcastSegmentDurationSeconds = 0;

    // Whether a build of `buildVersion` may upload through the server's new
    // upload API: only when the server names a lowest build and this one is
    // that build or later, digit runs compared as numbers. Otherwise the
    // recording goes to the legacy upload daemon.
    bool shouldUseNewUploadApi(const std::string& buildVersion) const;

    // Never fails: missing or malformed entries give the defaults.
    static LoginResult loginResultFromDictionary(const groundwork::SoapValue::Dictionary& values);

    // The folder ids that DataXML carries: the string value of the one node
    // the query matches, nothing when none or several match or the bytes do
    // not parse. The document is read without DTDs, entities or network.
    static std::optional<std::string> extractDefaultFolderId(const std::string& dataXml);
    static std::optional<std::string> extractPresetFolderId(const std::string& dataXml);

    // "http://" at the very start, in any case, becomes "https://".
    static std::string raisedToHttps(const std::string& endpoint);
    // Text as UTF-16 (little endian) after a byte-order mark.
    static std::string utf16WithByteOrderMark(const std::string& utf8);
};

}  // namespace brivaro
