#pragma once

// The JSON bodies of the upload API: what each call sends and how each reply
// is read. Member names are case-exact; optional members are left out, never
// written as null. Readers are strict: a missing required member or a wrong
// JSON type makes the whole reply unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QJsonObject>

#include "brivarod/Networking/Services/UploadService.h"
#include "brivarod/UploadErrors.h"

namespace brivarod::api {

QJsonObject initiateUploadBody(const std::string& deliveryId, const std::string& filePath, std::uint64_t fileSize);
QJsonObject resetUploadBody(const std::string& fileIdentifier, std::uint64_t fileSize);
QJsonObject signedUrlsBody(const std::string& fileIdentifier, const std::string& contentStoreUploadIdentifier);
QJsonObject partUrlsBody(const std::string& fileIdentifier, const std::string& contentStoreUploadIdentifier,
                         const std::vector<std::int64_t>& partNumbers);
QJsonObject updateUploadBody(const std::string& fileIdentifier, std::uint64_t uploadedFileSize);
QJsonObject completeUploadBody(const std::string& fileIdentifier, std::uint64_t fileSize,
                               const std::optional<std::string>& contentStoreUploadIdentifier);

// Readers of reply bodies; nothing, with the reason in *error, when unreadable.
std::optional<UploadMethod> readInitiateUploadResponse(const std::string& body, std::string* error);
std::optional<PartUrlsResponse> readPartUrlsResponse(const std::string& body, std::string* error);
std::optional<CompleteUploadUrlResponse> readCompleteUploadUrlResponse(const std::string& body, std::string* error);
// {"Error": {"ErrorCode", "Message", "Success", "ErrorSource"?}}
std::optional<UploadServiceError> readErrorResponse(const std::string& body, std::string* error);

}  // namespace brivarod::api
