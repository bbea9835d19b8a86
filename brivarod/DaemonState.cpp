/*
 * Encodes lists of uploaders as the JSON arrays of the state files and decodes those files back
 * into uploaders. The plain functions encode a whole list in one go, while StateFileEncoder goes
 * element by element, reuses the text of unchanged ones and joins the texts with
 * assembleStateArray. Both ways must give the same bytes, so elements are cut out of
 * encodeStateArray's own output. Loading passes each entry to the class's decode and collects what
 * it accepts.
 */
#include "brivarod/DaemonState.h"

#include "brivarod/LogUploader.h"
#include "brivarod/RecordingUploader.h"
#include "brivarod/StateFiles.h"
#include "brivarod/UploadContext.h"

#include <QJsonDocument>

namespace brivarod {

namespace {

// These have to match what encodeStateArray puts around and between elements, because
// encodeStateArrayElement cuts by their lengths and assembleStateArray puts them back.
constexpr char kArrayOpen[] = "[\n";
constexpr char kSeparator[] = ",\n";
constexpr char kArrayClose[] = "\n]\n";

}  // namespace

QJsonArray encodeRecordingUploaders(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders) {
    QJsonArray array;
    for (const auto& uploader : uploaders) array.append(uploader->encode());
    return array;
}

QJsonArray encodeLogUploaders(const std::vector<std::shared_ptr<LogUploader>>& uploaders) {
    QJsonArray array;
    for (const auto& uploader : uploaders) array.append(uploader->encode());
    return array;
}

QByteArray recordingUploadersFileContent(const std::vector<std::shared_ptr<RecordingUploader>>& uploaders) {
    return encodeStateArray(encodeRecordingUploaders(uploaders));
}

QByteArray logUploadersFileContent(const std::vector<std::shared_ptr<LogUploader>>& uploaders) {
    return encodeStateArray(encodeLogUploaders(uploaders));
}

QByteArray encodeStateArrayElement(const QJsonObject& element) {
    // The element's text as the whole array's encoding indents it: that of a
    // one-element array, without the brackets around it.
    const QByteArray whole = encodeStateArray(QJsonArray{element});
    // sizeof counts the closing zero byte, so one is taken off: 2 bytes are cut in front and 3
    // behind, and 20 bytes of whole leave 15.
    const qsizetype open = qsizetype(sizeof kArrayOpen) - 1;
    const qsizetype close = qsizetype(sizeof kArrayClose) - 1;
    return whole.mid(open, whole.size() - open - close);
}

QByteArray assembleStateArray(const std::vector<QByteArray>& elements) {
    // The opening and closing texts each carry a line feed, so joined without an element they
    // would leave an empty line between the brackets.
    if (elements.empty()) return encodeStateArray(QJsonArray());
    qsizetype size = qsizetype(sizeof kArrayOpen) - 1 + qsizetype(sizeof kArrayClose) - 1;
    for (const QByteArray& element : elements) size += element.size() + qsizetype(sizeof kSeparator) - 1;
    QByteArray bytes;
    bytes.reserve(size);
    bytes.append(kArrayOpen);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) bytes.append(kSeparator);
        bytes.append(elements[i]);
    }
    bytes.append(kArrayClose);
    return bytes;
}

namespace {

QByteArray encodedElement(const RecordingUploader& uploader) {
    JsonStandIns standIns;
    const QJsonObject object = uploader.encode(&standIns);
    return standIns.splice(encodeStateArrayElement(object));
}

QByteArray encodedElement(const LogUploader& uploader) { return encodeStateArrayElement(uploader.encode()); }

}  // namespace

template <class Uploader>
QByteArray StateFileEncoder::fileContent(Elements& elements, const std::vector<std::shared_ptr<Uploader>>& uploaders) {
    const std::uint64_t pass = ++pass_;
    std::vector<QByteArray> texts;
    texts.reserve(uploaders.size());
    for (const auto& uploader : uploaders) {
        const auto& context = uploader->uploadContext();
        const std::shared_ptr<const StateRevision> revision = context ? context->stateRevision : nullptr;
        // Without a revision to compare, a kept text could be stale, so the uploader is encoded
        // anew. An entry it had earlier keeps its old pass number and is erased below.
        if (!revision) {
            ++elementsEncoded_;
            texts.push_back(encodedElement(*uploader));
            continue;
        }
        Element& element = elements[uploader.get()];
        // Neither owner ordering before the other means the same owner. A new entry holds an empty
        // weak_ptr, which never matches, so it is encoded.
        const bool sameUploader = !element.uploader.owner_before(uploader) && !uploader.owner_before(element.uploader);
        // The entry's shared_ptr keeps the revision alive, so a replacement cannot turn up at the
        // same address. Seen 4 and now 5 encodes again; 4 and 4 reuses the text.
        if (!sameUploader || element.revision != revision || element.revisionSeen != revision->value) {
            ++elementsEncoded_;
            element.uploader = uploader;
            element.revision = revision;
            // Noted before encoding, so that a change counted meanwhile is picked up by the next
            // call.
            element.revisionSeen = revision->value;
            element.text = encodedElement(*uploader);
        }
        element.pass = pass;
        texts.push_back(element.text);
    }
    // Uploaders that left the list leave the memo too.
    std::erase_if(elements, [pass](const auto& entry) { return entry.second.pass != pass; });
    return assembleStateArray(texts);
}

// Each file needs its own memo, because fileContent erases the entries its list did not touch.
QByteArray StateFileEncoder::recordingUploadersFileContent(
    const std::vector<std::shared_ptr<RecordingUploader>>& uploaders) {
    return fileContent(recordingElements_, uploaders);
}

QByteArray StateFileEncoder::logUploadersFileContent(const std::vector<std::shared_ptr<LogUploader>>& uploaders) {
    return fileContent(logElements_, uploaders);
}

std::vector<std::shared_ptr<RecordingUploader>> loadRecordingUploaders(const std::string& path, TokenStore* tokens,
                                                                       brv::Clock& clock) {
    std::vector<std::shared_ptr<RecordingUploader>> uploaders;
    loadStateArray(
        path,
        [&](const QJsonObject& element, std::string* reason) {
            // Returning false reports the entry as unusable, with decode's reason, and leaves the
            // list as it was.
            auto uploader = RecordingUploader::decode(element, tokens, reason);
            if (!uploader) return false;
            uploaders.push_back(std::move(uploader));
            return true;
        },
        clock);
    return uploaders;
}

std::vector<std::shared_ptr<LogUploader>> loadLogUploaders(const std::string& path, TokenStore* tokens,
                                                           brv::Clock& clock) {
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
