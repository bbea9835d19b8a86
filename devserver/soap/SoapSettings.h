// What the SOAP services answer that a real site would configure: read from
// the fixture's "soap" member, with defaults for everything but the password
// cipher.
#pragma once

#include <QJsonObject>

#include <string>
#include <utility>
#include <vector>

namespace devserver::soap {

struct SoapSettings {
    // Raw 8-byte DES key and vector of the password sign-in ("passwordKeyHex",
    // "passwordIvHex" in the fixture). Without them password sign-ins are refused.
    std::string passwordKey;
    std::string passwordIv;
    double heartbeatIntervalSecs = 30;
    long long hlsSegmentSeconds = 4;
    std::string uploadApiMinVersion = "1";
    std::string currentRecorderVersion = "1.0.0";
    std::string dataReceiverPath = "/Brivaro/Services/WCFReceiver.svc";
    // What a sign-in answers about this recorder and the site's preset.
    bool recorderIsSupported = true;
    bool eulaAcceptanceRequired = false;
    bool allowAdvertisementOfNewClientVersions = false;
    bool userIsRecorderAdmin = false;
    // The folder the server's preset for this recorder names (DataXML's
    // ServerPreset); empty: no preset.
    std::string presetFolderId;
    std::string presetName = "Default Preset";
    // The site's identity providers: each one's element name to text.
    std::vector<std::vector<std::pair<std::string, std::string>>> externalProviders;

    static SoapSettings fromFixture(const QJsonObject& raw);
};

}  // namespace devserver::soap
