#pragma once

// The daemon's two state files: the recording uploaders ("state.json") and
// the log uploaders ("log-uploads-state.json"), each a JSON array in list
// order. Reading goes entry by entry through loadStateArray, so one entry the
// daemon cannot use costs only that entry (the file is kept aside for a person
// to look at).

#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>

#include "base/Clock.h"

namespace brivarod {

class LogUploader;
class RecordingUploader;
class TokenStore;

QJsonArray encodeRecordingUploaders(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders);
QJsonArray encodeLogUploaders(const std::vector<std::shared_ptr<LogUploader>>& uploaders);

// The file's bytes: pretty-printed, keys sorted, a final line feed.
QByteArray recordingUploadersFileContent(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders);
QByteArray logUploadersFileContent(const std::vector<std::shared_ptr<LogUploader>>& uploaders);

// The uploaders in the file, without their contexts. A missing file gives
// none. Tokens come from `tokens` (an old entry's own token moves there).
std::vector<std::shared_ptr<RecordingUploader>> loadRecordingUploaders(const std::string& path, TokenStore* tokens,
                                                                       brv::Clock& clock = brv::Clock::system());
std::vector<std::shared_ptr<LogUploader>> loadLogUploaders(const std::string& path, TokenStore* tokens,
                                                           brv::Clock& clock = brv::Clock::system());

}  // namespace brivarod
