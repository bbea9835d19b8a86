/*
 * Turns the identifiers and paths of an upload request into a Recording, and converts that to and
 * from JSON. make checks the identifiers first, then the folder, then each file, and stops at the
 * first refusal with a log line and an error. It resolves the folder before the files because each
 * file is measured against the canonical folder. Event-stream files get a derived upload name, the
 * others keep their relative path. decode rebuilds the object from saved JSON and does not run the
 * path checks of make.
 */
#include "brivarod/Recording.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <set>

#include <QJsonArray>

#include "base/PosixError.h"
#include "brivarod/Extensions/DateAdditions.h"
#include "brivarod/Extensions/JsonReading.h"
#include "brivarod/Extensions/PathAdditions.h"
#include "brivarod/Logger.h"

namespace brivarod {

namespace {

constexpr const char* kRecordingErrorDomain = "com.brivaro.brivarod.Recording";

enum RecordingErrorCode : long {
    kInvalidIdentifier = 1,
    kUnusableFolder = 2,
    kFileNotContained = 3,
    kFileListedTwice = 4,
};

brv::Error recordingError(long code, std::string description) {
    return brv::Error(kRecordingErrorDomain, code, std::move(description), std::nullopt);
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and empty text gives one empty piece. The
// result therefore has at least one element, which eventStreamUploadName relies on when it calls
// front and back, and join with the same separator restores the text exactly.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

std::string join(const std::vector<std::string>& pieces, char separator) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) text += separator;
        text += pieces[i];
    }
    return text;
}

// The path of `filePath` below the canonical recording folder, or nothing
// when it is not a regular file lying inside it. Logs each refusal.
std::optional<std::string> containedRelativePath(const std::string& filePath, const std::string& recordingPath,
                                                 const std::string& canonicalFolder, brv::Error* error) {
    // Each check below ends in one return through here, so a refusal cannot miss its log line or
    // its error. The reason goes only into the error text.
    auto refuse = [&](const std::string& reason) -> std::optional<std::string> {
        daemonLogger().log(LogType::Fault, "File at path: %s is not contained inside recording at path: %s",
                           filePath.c_str(), recordingPath.c_str());
        brv::assignError(error, recordingError(kFileNotContained, "File at path: " + filePath +
                                                                      " is not contained inside recording at path: " +
                                                                      recordingPath + " (" + reason + ")"));
        return std::nullopt;
    };

    // A ".." may resolve inside the folder today and elsewhere tomorrow; the
    // application never sends one.
    if (filePath.empty() || filePath.front() != '/') return refuse("the path is not absolute");
    if (hasParentComponent(filePath)) return refuse("the path names a parent folder");
    brv::Error resolveError;
    // Links are resolved before the type and containment tests, so a link inside the folder that
    // points outside is judged by its target.
    const auto canonicalFile = canonicalPath(filePath, &resolveError);
    if (!canonicalFile) return refuse(resolveError.message());
    struct stat attributes {};
    if (::stat(canonicalFile->c_str(), &attributes) != 0) return refuse(brv::fileError(errno, filePath).message());
    if (!S_ISREG(attributes.st_mode)) return refuse("it is not a regular file");
    // Both sides are in canonical form; a folder given through a link would otherwise match none
    // of its own files.
    auto relative = componentsBelow(*canonicalFile, canonicalFolder);
    if (!relative) return refuse("it lies outside the folder");
    return relative;
}

// Has three outcomes: an absent key gives nothing and leaves ok alone, a readable date is
// returned, and a present but unusable value gives nothing and clears ok. The caller must set ok
// to true beforehand, since true is not written here.
std::optional<Date> readOptionalDate(const QJsonObject& object, const char* key, bool* ok, std::string* error) {
    if (!object.contains(QLatin1String(key))) return std::nullopt;
    auto text = readString(object, key, error);
    std::optional<Date> date = text ? dateFromIso8601(*text) : std::nullopt;
    if (!date) {
        setWrongTypeError(error, key);
        *ok = false;
    }
    return date;
}

}  // namespace

// Walks the five groups with one running index. A hyphen is wanted before each group but the
// first, so a match is 32 hex digits plus 4 hyphens, 36 characters. Both letter cases pass. Each
// read is guarded by the length test, and the last comparison refuses trailing text, such as a
// closing brace.
bool isGuid(const std::string& text) {
    static constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};
    std::size_t at = 0;
    for (std::size_t group = 0; group < 5; ++group) {
        if (group > 0) {
            if (at >= text.size() || text[at] != '-') return false;
            ++at;
        }
        for (std::size_t i = 0; i < kGroupLengths[group]; ++i, ++at)
            if (at >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[at]))) return false;
    }
    return at == text.size();
}

// The prefix may end inside a component: "/a/bcd" against "/a/b" gives "cd". Text equal to the
// folder gives an empty string, which is not the same as nothing.
std::optional<std::string> relativeTo(const std::string& text, const std::string& folder) {
    if (text.compare(0, folder.size(), folder) != 0) return std::nullopt;
    std::string rest = text.substr(folder.size());
    if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return rest;
}

// Marks the first folder with "_et", drops a final "zip" extension and lowers the case:
// "Events/Touch.json.zip" becomes "events_et/touch.json". A file directly in the recording gets a
// folder made from its own name up to the first dot: "Touch.json.zip" becomes
// "touch_et/touch.json".
std::string eventStreamUploadName(const std::string& relativePath) {
    auto components = split(relativePath, '/');
    if (components.size() > 1) {
        components.front() += "_et";
    } else {
        const std::string& name = components.front();
        // The new element is a finished temporary before insert moves the vector's contents; name
        // refers into that vector and must not be used afterwards.
        components.insert(components.begin(), name.substr(0, name.find('.')) + "_et");
    }
    auto pieces = split(join(components, '/'), '.');
    if (pieces.size() > 1 && pieces.back() == "zip") pieces.pop_back();
    std::string name = join(pieces, '.');
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::shared_ptr<Recording> Recording::make(std::string guid, std::string sessionId, std::string deliveryId,
                                           std::optional<Date> startDate, std::optional<Date> endDate,
                                           const std::string& path, const std::vector<std::string>& streamFilePaths,
                                           const std::vector<std::string>& eventStreamFilePaths, brv::Error* error) {
    // The identifiers name folders and log files and go to the server.
    const std::pair<const char*, const std::string*> identifiers[] = {
        {"guid", &guid}, {"session id", &sessionId}, {"delivery id", &deliveryId}};
    for (const auto& [field, identifier] : identifiers) {
        if (!isGuid(*identifier)) {
            // The value itself stays out of the log: it is unchecked outside input.
            daemonLogger().log(LogType::Fault, "Refusing recording whose %s is not a GUID", field);
            brv::assignError(error, recordingError(kInvalidIdentifier, "Not a GUID: \"" + *identifier + "\""));
            return nullptr;
        }
    }

    brv::Error folderError;
    const auto canonicalFolder = canonicalPath(path, &folderError);
    struct stat attributes {};
    // The order matters: stat dereferences the canonical path, so the test for its presence has to
    // come first.
    if (!canonicalFolder || ::stat(canonicalFolder->c_str(), &attributes) != 0 || !S_ISDIR(attributes.st_mode)) {
        const std::string reason = canonicalFolder ? "not a folder" : folderError.message();
        daemonLogger().log(LogType::Fault, "Recording folder at path: %s cannot be used: %s", path.c_str(),
                           reason.c_str());
        brv::assignError(
            error, recordingError(kUnusableFolder, "Recording folder at path: " + path + " cannot be used: " + reason));
        return nullptr;
    }

    auto recording = std::make_shared<Recording>();
    recording->guid = std::move(guid);
    recording->sessionId = std::move(sessionId);
    recording->deliveryId = std::move(deliveryId);
    recording->startDate = startDate;
    recording->endDate = endDate;
    // The resolved folder is stored, so the recording's path and its files' paths share the same
    // prefix.
    recording->path = *canonicalFolder;

    // Uploaders are told apart by the file they read: one file named twice
    // (also through a link) would share one upload slot and one server upload.
    std::set<std::string> seen;
    auto add = [&](const std::string& filePath, bool eventStream) {
        auto relative = containedRelativePath(filePath, path, *canonicalFolder, error);
        if (!relative) return false;
        // The key is the resolved relative path and the set serves both lists, so a file named
        // once as a stream and once as an event stream is refused as well.
        if (!seen.insert(*relative).second) {
            daemonLogger().log(LogType::Fault, "File at path: %s is listed more than once in recording at path: %s",
                               filePath.c_str(), path.c_str());
            brv::assignError(error, recordingError(kFileListedTwice, "File at path: " + filePath +
                                                                         " is listed more than once in recording at "
                                                                         "path: " +
                                                                         path));
            return false;
        }
        recording->files.push_back(std::make_shared<File>(*canonicalFolder + "/" + *relative,
                                                          eventStream ? eventStreamUploadName(*relative) : *relative));
        return true;
    };
    // Stream files come before event streams in files, each in the order given. A refusal returns
    // null, and the half-built recording is released with its last pointer.
    for (const auto& filePath : streamFilePaths)
        if (!add(filePath, false)) return nullptr;
    for (const auto& filePath : eventStreamFilePaths)
        if (!add(filePath, true)) return nullptr;
    return recording;
}

std::string Recording::description() const { return guid; }

QJsonObject Recording::encode() const {
    QJsonArray encodedFiles;
    for (const auto& file : files) encodedFiles.append(file->encode());
    QJsonObject object;
    object.insert(QStringLiteral("guid"), QString::fromStdString(guid));
    object.insert(QStringLiteral("sessionId"), QString::fromStdString(sessionId));
    object.insert(QStringLiteral("deliveryId"), QString::fromStdString(deliveryId));
    object.insert(QStringLiteral("path"), QString::fromStdString(path));
    // An absent date leaves its key out, which readOptionalDate reads back as no date.
    if (startDate) object.insert(QStringLiteral("startDate"), QString::fromStdString(iso8601String(*startDate)));
    if (endDate) object.insert(QStringLiteral("endDate"), QString::fromStdString(iso8601String(*endDate)));
    object.insert(QStringLiteral("files"), encodedFiles);
    return object;
}

std::shared_ptr<Recording> Recording::decode(const QJsonObject& object, std::string* error) {
    auto guid = readString(object, "guid", error);
    if (!guid) return nullptr;
    // The guid names folders on disk; a damaged state file must not steer them.
    if (!isGuid(*guid)) {
        setWrongTypeError(error, "guid");
        return nullptr;
    }
    auto sessionId = readString(object, "sessionId", error);
    if (!sessionId) return nullptr;
    auto deliveryId = readString(object, "deliveryId", error);
    if (!deliveryId) return nullptr;
    auto path = readString(object, "path", error);
    if (!path) return nullptr;
    // An empty optional alone could mean absent or malformed; this flag separates the two, and
    // only the second fails the decode.
    bool datesOk = true;
    auto startDate = readOptionalDate(object, "startDate", &datesOk, error);
    if (!datesOk) return nullptr;
    auto endDate = readOptionalDate(object, "endDate", &datesOk, error);
    if (!datesOk) return nullptr;
    auto encodedFiles = readArray(object, "files", error);
    if (!encodedFiles) return nullptr;

    auto recording = std::make_shared<Recording>();
    recording->guid = std::move(*guid);
    recording->sessionId = std::move(*sessionId);
    recording->deliveryId = std::move(*deliveryId);
    recording->path = std::move(*path);
    recording->startDate = startDate;
    recording->endDate = endDate;
    // One unreadable file entry fails the whole recording, so a recording is not restored with a
    // file silently missing.
    for (const auto& value : *encodedFiles) {
        if (!value.isObject()) {
            setWrongTypeError(error, "files");
            return nullptr;
        }
        auto file = File::decode(value.toObject(), error);
        if (!file) return nullptr;
        recording->files.push_back(std::move(file));
    }
    return recording;
}

}  // namespace brivarod
