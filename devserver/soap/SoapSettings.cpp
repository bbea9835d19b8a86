#include "SoapSettings.h"

#include "BRVLog.h"
#include "PasswordCipher.h"

using namespace groundwork;

namespace devserver::soap {

SoapSettings SoapSettings::fromFixture(const QJsonObject& raw) {
    SoapSettings settings;
    const QJsonObject soap = raw["soap"].toObject();
    const auto key = bytesFromHex(soap["passwordKeyHex"].toString().toStdString());
    const auto iv = bytesFromHex(soap["passwordIvHex"].toString().toStdString());
    if (key && iv && key->size() == 8 && iv->size() == 8) {
        settings.passwordKey = *key;
        settings.passwordIv = *iv;
    } else {
        BRVLog("devserver soap: no 8-byte passwordKeyHex/passwordIvHex in the fixture; password sign-ins are refused");
    }
    settings.heartbeatIntervalSecs = soap["heartbeatIntervalSecs"].toDouble(settings.heartbeatIntervalSecs);
    settings.hlsSegmentSeconds = soap["hlsSegmentSeconds"].toInteger(settings.hlsSegmentSeconds);
    settings.uploadApiMinVersion =
        soap["uploadApiMinVersion"].toString(QString::fromStdString(settings.uploadApiMinVersion)).toStdString();
    settings.currentRecorderVersion =
        soap["currentRecorderVersion"].toString(QString::fromStdString(settings.currentRecorderVersion)).toStdString();
    settings.dataReceiverPath =
        soap["dataReceiverPath"].toString(QString::fromStdString(settings.dataReceiverPath)).toStdString();
    return settings;
}

}  // namespace devserver::soap
