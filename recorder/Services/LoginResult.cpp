/*
 * Turns the decoded reply of a sign-in call into a LoginResult. loginResultFromDictionary drives
 * the rest: it reads the entries, converts DataXML to UTF-16 bytes, and hands those same bytes to
 * the two folder-id queries. The receiver endpoint is rewritten last, since that needs both the
 * runtime config and the SSL flag. shouldUseNewUploadApi is asked afterwards and works only on the
 * stored lowest build.
 */
#include "recorder/Services/LoginResult.h"

#include <QString>

#include <cctype>

#include "Groundwork/BRVXMLElementAdditions.h"
#include "Groundwork/StringUtil.h"
#include "recorder/Models/ServerValues.h"
#include "recorder/Services/BRVServiceSettings.h"
#include "xml/XMLDocument.h"

namespace brivaro {

namespace {

// Parses the document anew for each query, so the two extractors stay independent of each other;
// bytes that do not parse give nothing.
std::optional<std::string> folderIdFromDataXml(const std::string& dataXml, const std::string& xpath) {
    const auto document = brv::xml::XMLDocument::parse(dataXml);
    if (!document) return std::nullopt;
    return groundwork::grabTextFromXPATH(document->rootElement(), xpath, kDataContractNamespace);
}

}  // namespace

std::string LoginResult::utf16WithByteOrderMark(const std::string& utf8) {
    const QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    // These two bytes mark little-endian order, so the loop below must write the low byte first.
    // "A" (U+0041) becomes FF FE 41 00, and a character above U+FFFF is two units, hence four
    // bytes. Empty text still yields the mark.
    std::string bytes = "\xFF\xFE";
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

std::string LoginResult::raisedToHttps(const std::string& endpoint) {
    static const std::string http = "http://";
    // Keeps the loop's index inside the text.
    if (endpoint.size() < http.size()) return endpoint;
    for (std::size_t i = 0; i < http.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(endpoint[i])) != http[i]) return endpoint;
    return "https://" + endpoint.substr(http.size());
}

std::optional<std::string> LoginResult::extractDefaultFolderId(const std::string& dataXml) {
    return folderIdFromDataXml(dataXml, "/ns:ExtendedLoginData/ns:DefaultFolderId/child::node()");
}

std::optional<std::string> LoginResult::extractPresetFolderId(const std::string& dataXml) {
    return folderIdFromDataXml(dataXml, "/ns:ExtendedLoginData/ns:ServerPreset/ns:SessionGroupID/child::node()");
}

LoginResult LoginResult::loginResultFromDictionary(const groundwork::SoapValue::Dictionary& values) {
    LoginResult result;
    result.LoginSuccess = boolEntry(values, "LoginSuccess");
    result.RecorderIsSupported = boolEntry(values, "RecorderIsSupported");
    result.RecorderDownloadUrl = textEntry(values, "RecorderDownloadUrl");

    const auto config = values.find("RuntimeConfig");
    const groundwork::SoapValue::Dictionary* configValues =
        config == values.end() ? nullptr : config->second.dictionary();
    result.runtimeConfig = RuntimeConfig::runtimeConfigFromDictionary(configValues);

    if (const auto dataXml = textEntry(values, "DataXML")) result.DataXML = utf16WithByteOrderMark(*dataXml);
    result.IsLockedOut = boolEntry(values, "IsLockedOut");
    result.EulaAcceptanceRequired = boolEntry(values, "EulaAcceptanceRequired");
    // Reads the converted bytes, so this has to follow the assignment of DataXML.
    if (result.DataXML) {
        result.defaultFolderId = extractDefaultFolderId(*result.DataXML);
        result.presetFolderId = extractPresetFolderId(*result.DataXML);
    }

    result.ShouldUseSSLForReceiver = boolEntry(values, "ShouldUseSSLForReceiver");
    // Needs runtimeConfig and the flag already set; an absent endpoint stays absent.
    if (result.ShouldUseSSLForReceiver && result.runtimeConfig.DataReceiverEndpoint)
        result.runtimeConfig.DataReceiverEndpoint = raisedToHttps(*result.runtimeConfig.DataReceiverEndpoint);

    result.CurrentRecorderVersion = textEntry(values, "CurrentRecorderVersion");
    result.AllowAdvertisementOfNewClientVersions = boolEntry(values, "AllowAdvertisementOfNewClientVersions");
    result.UserIsRecorderAdmin = boolEntry(values, "UserIsRecorderAdmin");
    result.UploadApiMacRecorderMinVersion = textEntry(values, "UploadApiMacRecorderMinVersion");
    result.HLSBroadcastSegmentDurationSeconds = int64Entry(values, "HLSBroadcastSegmentDurationSeconds");
    return result;
}

bool LoginResult::shouldUseNewUploadApi(const std::string& buildVersion) const {
    if (!UploadApiMacRecorderMinVersion || UploadApiMacRecorderMinVersion->empty()) return false;
    // With a lowest build of "10.2", build "10.10" qualifies because 10 is above 2, where a plain
    // text comparison would refuse it.
    return groundwork::StringUtil::compareNumerically(buildVersion, *UploadApiMacRecorderMinVersion) >= 0;
}

}  // namespace brivaro
