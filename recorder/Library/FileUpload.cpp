/*
 * Holds the record of one file to upload and makes the copy of that file for a cloned recording.
 * Byte counts pass through encodeByteCount and decodeByteCount on their way to and from the stored
 * attributes. Cloning checks both paths, makes the recording's folder, lets clonedPaths choose the
 * new names by file kind, and copies the file unless that step already did. Only then is a new
 * record inserted, so a failed copy leaves no record behind. The XML node refreshes the size from
 * disk before reporting it.
 */
#include "recorder/Library/FileUpload.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "Groundwork/BRVLog.h"
#include "base/PosixError.h"
#include "recorder/Library/RecordingLibraryEnvironment.h"
#include "recorder/Library/RecordingStore.h"
#include "recorder/Library/Stream.h"
#include "recorder/Library/Utility.h"
#include "recorder/Services/SettingsKeys.h"
#include "settings/UserDefaults.h"

namespace recorder {

using groundwork::BRVLog;
namespace fs = std::filesystem;

QByteArray encodeByteCount(uint64_t count) {
    QByteArray bytes(8, '\0');
    // Byte i takes bits 8i to 8i+7, whatever the machine's byte order: 300 (0x012C) gives 2C 01
    // and then six zero bytes.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((count >> (8 * i)) & 0xFF);
    return bytes;
}

uint64_t decodeByteCount(const QByteArray& bytes) {
    // An attribute that was never set arrives as an empty array and so counts as 0.
    if (bytes.size() != 8) return 0;
    uint64_t count = 0;
    // Runs from the last byte, the highest, down to the first; the unsigned cast keeps a byte such
    // as 0xFF from being sign-extended over the bits already gathered.
    for (int i = 7; i >= 0; --i) count = (count << 8) | static_cast<uint8_t>(bytes[i]);
    return count;
}

const std::vector<AttributeDescription>& FileUpload::attributes() {
    using K = AttributeKind;
    static const std::vector<AttributeDescription> list{
        {"localPath", K::String},   {"remotePath", K::String},       {"destination", K::Integer32},
        {"isUploaded", K::Boolean}, {"bytesUploadedBin", K::Binary}, {"totalSizeBin", K::Binary},
    };
    return list;
}

FileUpload::FileUpload(RecordingStore* store) : Entity(store) {}

FileUpload* FileUpload::insertInManagedObjectContext(RecordingStore& store) {
    assertOnMainThread("FileUpload::insertInManagedObjectContext must be called on the main thread");
    FileUpload* file = store.adopt(std::unique_ptr<FileUpload>(new FileUpload(&store)));
    file->markChanged();
    return file;
}

uint64_t FileUpload::bytesUploaded() const { return decodeByteCount(value("bytesUploadedBin").toByteArray()); }

void FileUpload::setBytesUploaded(uint64_t count) {
    setValue("bytesUploadedBin", encodeByteCount(count));
    // setValue has told only the observers of bytesUploadedBin; those of the decoded count
    // register under bytesUploaded, and no keysDerivedFrom override links the two names.
    announce("bytesUploaded");
}

uint64_t FileUpload::totalSize() const { return decodeByteCount(value("totalSizeBin").toByteArray()); }

void FileUpload::setTotalSize(uint64_t size) {
    setValue("totalSizeBin", encodeByteCount(size));
    announce("totalSize");
}

bool FileUpload::readFileSize() {
    std::string path = localPath().value_or("");
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        BRVLog("Failed to get file size. Error info = %s %s", brv::systemText(errno).c_str(), path.c_str());
        return false;
    }
    // Written only when the size differs, since each set marks the record for saving and calls
    // observers; an unchanged file leaves the record untouched.
    if (totalSize() != static_cast<uint64_t>(status.st_size)) setTotalSize(static_cast<uint64_t>(status.st_size));
    return true;
}

namespace {

// Keeps empty pieces and returns at least one, so callers may use back(): "a..b" gives "a", "" and
// "b", and text without a dot comes back whole.
std::vector<std::string> splitAtDots(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        pieces.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return pieces;
        start = dot + 1;
    }
}

std::string lowercased(std::string text) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold in non-ASCII text.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string uppercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string lastSlashPiece(const std::string& text) {
    auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

brv::Error cloneError(const std::string& name, const std::string& reason) {
    return brv::Error(name, 0, reason, std::nullopt);
}

// The clone's recording folder, made when missing; a file in its place is an
// error, not something to write into.
bool makeCloneFolder(const fs::path& target, brv::Error* error) {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        // create_directories also returns false when the folder already exists, for instance
        // because it was made since the check above; only a set ec means failure.
        if (!fs::create_directories(target, ec) && ec) {
            BRVLog("Failed to create folder at %s because %s", target.c_str(), ec.message().c_str());
            brv::assignError(error, cloneError("FailedToCreateFolder", "Unable to create folder at " + target.string() +
                                                                           " because " + ec.message()));
            return false;
        }
    } else if (!fs::is_directory(target, ec)) {
        brv::assignError(
            error, cloneError("FolderExpected", "Expected folder at " + target.string() + " found a file instead."));
        return false;
    }
    return true;
}

struct ClonedPaths {
    std::optional<std::string> local;
    std::optional<std::string> remote;
    bool copied = false;  // the clone's content is already in place
};

// Where each kind of recording file goes under the new recording and stream
// ids, as the server names them; a presentation is copied and zipped anew.
// None when the copy failed (error set); empty paths for a kind not cloned.
std::optional<ClonedPaths> clonedPaths(const fs::path& target, const std::string& newStreamGuid,
                                       const std::string& oldLocal, const std::string& oldRemote, brv::Error* error) {
    std::vector<std::string> pieces = splitAtDots(oldLocal);
    std::string extension = lowercased(pieces.back());
    // Counts from the end because folder names may add dots at the front: for /r/S.a.b.brvrv,
    // piece(1) is b and piece(2) is a. Too few pieces give an empty string.
    auto piece = [&](size_t fromEnd) { return pieces.size() > fromEnd ? pieces[pieces.size() - 1 - fromEnd] : ""; };
    auto streamFolder = [&]() -> std::optional<fs::path> {
        std::error_code folderError;
        fs::path folder = target / newStreamGuid;
        fs::create_directories(folder, folderError);
        if (folderError) return std::nullopt;
        return folder;
    };

    ClonedPaths paths;
    if (extension == "brvra" || extension == "brvrv") {
        // The two middle pieces are carried over: S.a.b.brvrv cloned for stream T becomes
        // T.a.b.brvrv, on disk and remotely.
        std::string name = newStreamGuid + "." + piece(2) + "." + piece(1) + "." + extension;
        paths.local = (target / name).string();
        paths.remote = name;
    } else if (extension == "dat") {
        std::string name = newStreamGuid + ".hist.dat";
        paths.local = (target / name).string();
        paths.remote = name;
    } else if (extension == "mov") {
        // The piece before the extension is kept in upper case: S.cam.mov becomes T.CAM.mov.
        std::string name = newStreamGuid + "." + uppercased(piece(1)) + ".mov";
        paths.local = (target / name).string();
        paths.remote = name;
    } else if (extension == "ppt" || extension == "pptx") {
        paths.local = (target / (newStreamGuid + "." + extension)).string();
        // Local and remote layouts differ: the file lies directly in the recording's folder but is
        // uploaded below the stream's _ET folder.
        paths.remote = newStreamGuid + "_ET/" + newStreamGuid + "." + extension;
    } else if (extension == "zip") {
        if (auto folder = streamFolder()) {
            // Dropping the 4 characters of .zip gives the path of the unzipped presentation:
            // S.key.zip becomes S.key. It must still lie beside the zip, because it is what gets
            // copied.
            std::string keynote = oldLocal.substr(0, oldLocal.size() - 4);
            fs::path keynoteCopy = *folder / (newStreamGuid + ".key");
            std::error_code copyError;
            // The copy is recursive since the presentation may be a folder, and overwriting lets a
            // repeated clone replace files left by an earlier one.
            fs::copy(keynote, keynoteCopy, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                     copyError);
            if (copyError) {
                brv::assignError(error, cloneError("Failed to copy folder", "couldn't copy file from " + keynote +
                                                                                " to " + keynoteCopy.string()));
                return std::nullopt;
            }
            std::string zipName = newStreamGuid + ".key.zip";
            brv::Error zipError;
            if (!createZipArchive(zipName, folder->string(), {newStreamGuid + ".key"}, &zipError)) {
                brv::assignError(error, cloneError("FileCopyFailure",
                                                   "couldn't zip " + keynoteCopy.string() + ": " + zipError.message()));
                return std::nullopt;
            }
            paths.local = (*folder / zipName).string();
            paths.remote = newStreamGuid + "_ET/" + newStreamGuid + ".key";
            // The new archive is already at its final path; copying the old zip over it would
            // bring back the presentation under its old name.
            paths.copied = true;
        }
    } else if (extension == "jpg") {
        if (auto folder = streamFolder()) {
            // Images keep their file names and only the folders change; each side takes the name
            // from its own old path, as the two may differ.
            paths.local = (*folder / lastSlashPiece(oldLocal)).string();
            paths.remote = newStreamGuid + "_ET/images/" + lastSlashPiece(oldRemote);
        }
    } else if (endsWith(oldLocal, "key.text.xml")) {
        // Matched by the longer ending because the extension alone is just xml; other xml files
        // keep empty paths.
        if (auto folder = streamFolder()) {
            paths.local = (*folder / (newStreamGuid + ".key.text.xml")).string();
            paths.remote = newStreamGuid + "_ET/" + newStreamGuid + ".key.text.xml";
        }
    }
    // For a kind not listed above both paths are still empty, and the caller then logs the file
    // and returns nullptr without setting an error.
    return paths;
}

}  // namespace

FileUpload* FileUpload::cloneWithNewRecordingGuid(const std::string& newRecordingGuid, const std::string& newStreamGuid,
                                                  brv::Error* error) {
    auto root = store()->environment().settings().stringForKey(brivaro::settingkeys::kRecordingFolder).value_or("");
    fs::path target = fs::path(root) / newRecordingGuid;
    auto oldLocal = localPath();
    auto oldRemote = remotePath();
    if (!oldLocal) {
        brv::assignError(error, cloneError("NSInvalidArgumentException", "No localpath for this FileUpload object"));
        return nullptr;
    }
    if (!oldRemote) {
        brv::assignError(error, cloneError("NSInvalidArgumentException", "No remotepath for this FileUpload object"));
        return nullptr;
    }
    if (!makeCloneFolder(target, error)) return nullptr;
    std::optional<ClonedPaths> paths = clonedPaths(target, newStreamGuid, *oldLocal, *oldRemote, error);
    if (!paths) return nullptr;
    const std::optional<std::string>& newLocal = paths->local;
    const std::optional<std::string>& newRemote = paths->remote;
    const bool copied = paths->copied;
    if (!newLocal || !newRemote) {
        BRVLog("Error: clone with new recording ignores: %s", oldRemote->c_str());
        return nullptr;
    }
    if (!copied) {
        std::error_code copyError;
        fs::copy_file(*oldLocal, *newLocal, fs::copy_options::overwrite_existing, copyError);
        if (copyError) {
            std::string text =
                "Failed to copy file " + *oldLocal + " to " + *newLocal + " because " + copyError.message();
            BRVLog("%s", text.c_str());
            brv::assignError(error, cloneError("FileCopyFailure", text));
            return nullptr;
        }
    }
    FileUpload* clone = FileUpload::insertInManagedObjectContext(*store());
    clone->setLocalPath(newLocal);
    clone->setRemotePath(newRemote);
    // isUploaded and the byte counts are not carried over, so the clone's counts read 0 until set;
    // linking it to a stream is left to the caller.
    clone->setDestination(destination());
    return clone;
}

brv::xml::XMLElement FileUpload::getXMLNodeAndValidate(bool validate) {
    // When the file cannot be read the stored size stays, so Length may be the last known size, or
    // 0 if none was stored.
    readFileSize();
    std::string reason;
    if (validate) fileIsValidUploadFile(localPath().value_or(""), &reason);
    // The reason decides the element's name, so without validation the result is FileInfo even for
    // a missing file.
    auto element = *brv::xml::XMLElement::create(reason.empty() ? "FileInfo" : "InvalidFileInfo");
    element.addChild("FilePath", localPath().value_or(""));
    element.addChild("Length", std::to_string(totalSize()));
    if (!reason.empty()) element.addChild("Reason", reason);
    return element;
}

}  // namespace recorder
