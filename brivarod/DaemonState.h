#pragma once

// The daemon's two state files: the recording uploaders ("state.json") and
// the log uploaders ("log-uploads-state.json"), each a JSON array in list
// order. Reading goes entry by entry through loadStateArray, so one entry the
// daemon cannot use costs only that entry (the file is kept aside for a person
// to look at).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <QJsonArray>

#include "base/Clock.h"

namespace brivarod {

class LogUploader;
class RecordingUploader;
class TokenStore;
struct StateRevision;

QJsonArray encodeRecordingUploaders(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders);
QJsonArray encodeLogUploaders(const std::vector<std::shared_ptr<LogUploader>>& uploaders);

// The file's bytes: pretty-printed, keys sorted, a final line feed.
QByteArray recordingUploadersFileContent(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders);
QByteArray logUploadersFileContent(const std::vector<std::shared_ptr<LogUploader>>& uploaders);

// One element of a state file's array as it stands in the file: indented one
// level, without the separator after it.
QByteArray encodeStateArrayElement(const QJsonObject& element);
// The file's bytes from its elements so encoded: the same bytes as
// encodeStateArray gives for the whole array.
QByteArray assembleStateArray(const std::vector<QByteArray>& elements);

// Makes the state files' bytes the way the functions above do, but keeps each
// uploader's encoded element and encodes it again only when the uploader's
// context counted a change since (UploadContext::stateChanged), when its
// context was replaced, or when the uploader is new. With hundreds of
// recordings under way and one of them moving on per event-loop turn, this
// keeps the save from encoding every uploader in every turn. An uploader
// without a context is encoded every time. Main thread only.
class StateFileEncoder {
public:
    QByteArray recordingUploadersFileContent(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders);
    QByteArray logUploadersFileContent(const std::vector<std::shared_ptr<LogUploader>>& uploaders);

    // Elements encoded so far, all files together.
    std::uint64_t elementsEncoded() const { return elementsEncoded_; }

private:
    struct Element {
        // Compared by owner, so that a new uploader that happens to get a freed
        // uploader's address is not taken for it.
        std::weak_ptr<const void> uploader;
        std::shared_ptr<const StateRevision> revision;
        std::uint64_t revisionSeen = 0;
        QByteArray text;
        std::uint64_t pass = 0;
    };
    using Elements = std::unordered_map<const void*, Element>;

    template <class Uploader>
    QByteArray fileContent(Elements& elements, const std::vector<std::shared_ptr<Uploader>>& uploaders);

    Elements recordingElements_;
    Elements logElements_;
    std::uint64_t pass_ = 0;
    std::uint64_t elementsEncoded_ = 0;
};

// The uploaders in the file, without their contexts. A missing file gives
// none. Tokens come from `tokens` (an old entry's own token moves there).
std::vector<std::shared_ptr<RecordingUploader>> loadRecordingUploaders(const std::string& path, TokenStore* tokens,
                                                                       brv::Clock& clock);
std::vector<std::shared_ptr<LogUploader>> loadLogUploaders(const std::string& path, TokenStore* tokens,
                                                           brv::Clock& clock);

}  // namespace brivarod
