#include "DaemonState.h"

#include "LogUploader.h"
#include "RecordingUploader.h"
#include "StateFiles.h"

namespace brivarod {

QJsonArray encodeRecordingUploaders(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders)
{
    QJsonArray array;
    for (const auto& uploader : uploaders) array.append(uploader->encode());
    return array;
}

QJsonArray encodeLogUploaders(const std::vector<std::shared_ptr<LogUploader>>& uploaders)
{
    QJsonArray array;
    for (const auto& uploader : uploaders) array.append(uploader->encode());
    return array;
}

QByteArray recordingUploadersFileContent(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders)
{
    return encodeStateArray(encodeRecordingUploaders(uploaders));
}

QByteArray logUploadersFileContent(const std::vector<std::shared_ptr<LogUploader>>& uploaders)
{
    return encodeStateArray(encodeLogUploaders(uploaders));
}

std::vector<std::shared_ptr<RecordingUploader>> loadRecordingUploaders(const std::string& path, TokenStore* tokens,
                                                                       brv::Clock& clock)
{
    std::vector<std::shared_ptr<RecordingUploader>> uploaders;
    loadStateArray(
        path,
        [&](const QJsonObject& element, std::string* reason) {
            auto uploader = RecordingUploader::decode(element, tokens, reason);
            if (!uploader) return false;
            uploaders.push_back(std::move(uploader));
            return true;
        },
        clock);
    return uploaders;
}

std::vector<std::shared_ptr<LogUploader>> loadLogUploaders(const std::string& path, TokenStore* tokens,
                                                           brv::Clock& clock)
{
    std::vector<std::shared_ptr<LogUploader>> uploaders;
    loadStateArray(
        path,
        [&](const QJsonObject& element, std::string* reason) {
            auto uploader = LogUploader::decode(element, tokens, reason);
            if (!uploader) return false;
            uploaders.push_back(std::move(uploader));
            return true;
        },
        clock);
    return uploaders;
}

}  // namespace brivarod
