/*
 * Holds the logic of one file's upload record: its part limit and its conversion to and from JSON.
 * toJson and fromJson mirror each other, so a member added to one needs its counterpart in the
 * other, and stateName's words must match those that fromJson compares. Reading is strict: a
 * missing, mistyped or out-of-range member rejects the whole record instead of being given a
 * default.
 */
#include "devserver/upload/FileUpload.h"

#include "devserver/upload/UploadWire.h"

#include <QJsonArray>

#include <algorithm>

namespace devserver::upload {

const char* stateName(FileUpload::State state) {
    switch (state) {
    case FileUpload::State::open: return "open";
    case FileUpload::State::complete: return "complete";
    case FileUpload::State::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new state is not handled above.
    return "open";
}

int FileUpload::maxPartNumber() const {
    if (!size) return kMaxPartNumber;
    // Division rounded up: a size of twice kMinPartBytes gives 2 parts, and one byte more gives 3.
    // A size of 0 gives 0, which the clamp raises to 1.
    std::uint64_t parts = (*size + kMinPartBytes - 1) / kMinPartBytes;
    return static_cast<int>(std::clamp<std::uint64_t>(parts, 1, kMaxPartNumber));
}

QJsonObject FileUpload::toJson() const {
    QJsonArray parts;
    for (int number : signedParts) parts.append(number);
    QJsonObject object{{"fileId", QString::fromStdString(fileId)},
                       {"deliveryId", QString::fromStdString(deliveryId)},
                       {"userId", QString::fromStdString(userId)},
                       {"filePath", QString::fromStdString(filePath)},
                       {"key", QString::fromStdString(key)},
                       {"multipart", multipart},
                       {"storageUploadId", QString::fromStdString(storageUploadId)},
                       {"signedParts", parts},
                       {"completionUrlIssued", completionUrlIssued},
                       {"uploadedBytes", static_cast<qint64>(uploadedBytes)},
                       {"state", stateName(state)},
                       {"md5", QString::fromStdString(md5Hex)}};
    // An unknown size is left out rather than written as 0, so fromJson can tell it from an empty
    // file. The casts to qint64 are there because QJsonValue's integers are signed.
    if (size) object.insert("size", static_cast<qint64>(*size));
    return object;
}

std::optional<FileUpload> FileUpload::fromJson(const QJsonObject& object) {
    // A missing member is an undefined value, which isString() refuses just like a wrong type. An
    // empty string passes.
    auto text = [&](const char* name, std::string& out) {
        QJsonValue value = object.value(QLatin1String(name));
        if (!value.isString()) return false;
        out = value.toString().toStdString();
        return true;
    };
    auto boolean = [&](const char* name, bool& out) {
        QJsonValue value = object.value(QLatin1String(name));
        if (!value.isBool()) return false;
        out = value.toBool();
        return true;
    };
    auto count = [&](const QJsonValue& value, std::uint64_t& out) {
        // isDouble() holds for any JSON number. Text, negative numbers and fractions such as 1.5
        // all end up below zero and are refused, so -1 can serve as the failure mark.
        qint64 number = value.isDouble() ? value.toInteger(-1) : -1;
        if (number < 0) return false;
        out = static_cast<std::uint64_t>(number);
        return true;
    };

    FileUpload upload;
    std::string state;
    if (!text("fileId", upload.fileId) || !text("deliveryId", upload.deliveryId) || !text("userId", upload.userId) ||
        !text("filePath", upload.filePath) || !text("key", upload.key) ||
        !text("storageUploadId", upload.storageUploadId) || !text("state", state) || !text("md5", upload.md5Hex) ||
        !boolean("multipart", upload.multipart) || !boolean("completionUrlIssued", upload.completionUrlIssued) ||
        !count(object.value("uploadedBytes"), upload.uploadedBytes))
        return std::nullopt;
    // Being strings is not enough for these three: the ids must have GUID form and the path must
    // pass isSafeFilePath before the record is accepted.
    if (!isGuid(upload.fileId) || !isGuid(upload.deliveryId) || !isSafeFilePath(upload.filePath)) return std::nullopt;

    if (state == "open")
        upload.state = State::open;
    else if (state == "complete")
        upload.state = State::complete;
    else if (state == "cancelled")
        upload.state = State::cancelled;
    else
        return std::nullopt;

    // Only absence means an unknown size; a "size" that is present but null fails in count() and
    // rejects the record.
    if (object.contains("size")) {
        std::uint64_t size = 0;
        if (!count(object.value("size"), size)) return std::nullopt;
        upload.size = size;
    }
    QJsonValue parts = object.value("signedParts");
    if (!parts.isArray()) return std::nullopt;
    for (const QJsonValue& part : parts.toArray()) {
        qint64 number = part.isDouble() ? part.toInteger(0) : 0;
        // The fallback 0 lies below the range, so a part that is no whole number is refused here
        // too. The upper bound is checked before the cast to int narrows the value.
        if (number < 1 || number > kMaxPartNumber) return std::nullopt;
        upload.signedParts.insert(static_cast<int>(number));
    }
    return upload;
}

}  // namespace devserver::upload
