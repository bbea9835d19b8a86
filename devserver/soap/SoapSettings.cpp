/*
 * Builds the SOAP services' settings from the fixture's JSON. Each scalar is read with the
 * struct's own initial value as the fallback, so the defaults live in the header alone and a
 * missing or wrongly typed member leaves them in place. Only the password key and vector, the
 * preset folder and the provider list start out empty.
 */
#include "devserver/soap/SoapSettings.h"

#include <QJsonArray>

#include "Groundwork/BRVLog.h"
#include "devserver/soap/PasswordCipher.h"

using namespace groundwork;

namespace devserver::soap {

SoapSettings SoapSettings::fromFixture(const QJsonObject& raw) {
    SoapSettings settings;
    // Without a "soap" object this is an empty one: the defaults apply and the cipher message
    // below is logged.
    const QJsonObject soap = raw["soap"].toObject();
    const auto key = bytesFromHex(soap["passwordKeyHex"].toString().toStdString());
    const auto iv = bytesFromHex(soap["passwordIvHex"].toString().toStdString());
    // Key and vector are taken together or not at all, so a valid key beside a 7-byte vector
    // leaves both empty.
    if (key && iv && key->size() == 8 && iv->size() == 8) {
        settings.passwordKey = *key;
        settings.passwordIv = *iv;
    } else {
        BRVLog("devserver soap: no 8-byte passwordKeyHex/passwordIvHex in the fixture; password sign-ins are refused");
    }
    settings.heartbeatIntervalSecs = soap["heartbeatIntervalSecs"].toDouble(settings.heartbeatIntervalSecs);
    // toInteger falls back for a number with a fraction as well, so 4.5 gives the default, not 4.
    settings.hlsSegmentSeconds = soap["hlsSegmentSeconds"].toInteger(settings.hlsSegmentSeconds);
    settings.uploadApiMinVersion =
        soap["uploadApiMinVersion"].toString(QString::fromStdString(settings.uploadApiMinVersion)).toStdString();
    settings.currentRecorderVersion =
        soap["currentRecorderVersion"].toString(QString::fromStdString(settings.currentRecorderVersion)).toStdString();
    settings.dataReceiverPath =
        soap["dataReceiverPath"].toString(QString::fromStdString(settings.dataReceiverPath)).toStdString();
    settings.recorderIsSupported = soap["recorderIsSupported"].toBool(settings.recorderIsSupported);
    settings.eulaAcceptanceRequired = soap["eulaAcceptanceRequired"].toBool(settings.eulaAcceptanceRequired);
    settings.allowAdvertisementOfNewClientVersions =
        soap["allowAdvertisementOfNewClientVersions"].toBool(settings.allowAdvertisementOfNewClientVersions);
    settings.userIsRecorderAdmin = soap["userIsRecorderAdmin"].toBool(settings.userIsRecorderAdmin);
    settings.presetFolderId = soap["presetFolderId"].toString().toStdString();
    settings.presetName = soap["presetName"].toString(QString::fromStdString(settings.presetName)).toStdString();
    // A provider that is not an object still adds an entry, with no fields.
    for (const auto& provider : soap["externalProviders"].toArray()) {
        std::vector<std::pair<std::string, std::string>> fields;
        const QJsonObject object = provider.toObject();
        // Going through QVariant turns numbers and booleans into text, such as true into "true";
        // toString() on the JSON value itself would give an empty string for them.
        for (auto it = object.begin(); it != object.end(); ++it)
            fields.emplace_back(it.key().toStdString(), it.value().toVariant().toString().toStdString());
        settings.externalProviders.push_back(std::move(fields));
    }
    return settings;
}

}  // namespace devserver::soap
