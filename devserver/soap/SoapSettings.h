// What the SOAP services answer that a real site would configure: read from
// the fixture's "soap" member, with defaults for everything but the password
// cipher.
#pragma once

#include <QJsonObject>

#include <string>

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

    static SoapSettings fromFixture(const QJsonObject& raw);
};

}  // namespace devserver::soap
