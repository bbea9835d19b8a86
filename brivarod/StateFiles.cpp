#include "brivarod/StateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include <QJsonDocument>
#include <QJsonParseError>

#include "base/Bundle.h"
#include "base/FileOpening.h"
#include "base/PosixError.h"
#include "brivarod/Logger.h"
#include "dispatch/Dispatch.h"

namespace brivarod {

namespace {

// Far above any real state (200 recordings of 10 files are well under a
// megabyte); a larger file is not ours to load into memory.
constexpr off_t kMaximumStateFileSize = 256 * 1024 * 1024;

constexpr int kMaximumAsideAttempts = 1000;

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void logLoadFailure(const std::string& path, const std::string& reason) {
    daemonLog().log(brv::log::Level::Error, "Could not load daemon state from file: " + path + ", error: " + reason);
}

enum class ReadResult { ok, missing, failed };

ReadResult readWholeFile(const std::string& path, QByteArray* out, std::string* reason) {
    // A pipe at the path must not hold up the daemon's start waiting for a
    // writer; it is refused below like any other non-file.
    const int fd = brv::openForReading(path);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::missing;
        *reason = brv::fileError(errno, path).message();
        return ReadResult::failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *reason = "Not a regular file";
        return ReadResult::failed;
    }
    if (st.st_size > kMaximumStateFileSize) {
        ::close(fd);
        *reason = "The file is too large (" + std::to_string(st.st_size) + " bytes)";
        return ReadResult::failed;
    }
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(st.st_size));
    char buffer[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            *reason = brv::fileError(errno, path).message();
            ::close(fd);
            return ReadResult::failed;
        }
        if (n == 0) break;
        if (bytes.size() + n > kMaximumStateFileSize) {
            *reason = "The file is too large";
            ::close(fd);
            return ReadResult::failed;
        }
        bytes.append(buffer, n);
    }
    ::close(fd);
    *out = std::move(bytes);
    return ReadResult::ok;
}

// Moves the file to a free aside name; never replaces an existing file.
bool moveAside(const std::string& path, brv::Clock& clock, std::string* aside, std::string* reason) {
    const auto now = clock.wallNow();
    for (int attempt = 1; attempt <= kMaximumAsideAttempts; ++attempt) {
        const std::string candidate = asideName(path, now, attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            *aside = candidate;
            syncFolder(folderOf(path));
            return true;
        }
        if (errno == EEXIST) continue;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without no-replace renames: a hard link fails
            // just as surely when the name is taken.
            if (::link(path.c_str(), candidate.c_str()) == 0) {
                ::unlink(path.c_str());
                *aside = candidate;
                syncFolder(folderOf(path));
                return true;
            }
            if (errno == EEXIST) continue;
        }
        *reason = brv::fileError(errno, candidate).message();
        return false;
    }
    *reason = "No free name to keep the file aside";
    return false;
}

// Puts a copy of `bytes` beside the file under a free aside name.
bool copyAside(const std::string& path, const QByteArray& bytes, brv::Clock& clock, std::string* aside,
               std::string* reason) {
    const auto now = clock.wallNow();
    for (int attempt = 1; attempt <= kMaximumAsideAttempts; ++attempt) {
        const std::string candidate = asideName(path, now, attempt);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            *reason = brv::fileError(errno, candidate).message();
            return false;
        }
        const bool ok = writeAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) && ::fsync(fd) == 0;
        const int failure = errno;
        ::close(fd);
        if (!ok) {
            ::unlink(candidate.c_str());
            *reason = brv::fileError(failure, candidate).message();
            return false;
        }
        *aside = candidate;
        syncFolder(folderOf(path));
        return true;
    }
    *reason = "No free name to keep a copy of the file";
    return false;
}

void setAside(const std::string& path, brv::Clock& clock) {
    std::string aside, reason;
    if (moveAside(path, clock, &aside, &reason)) {
        daemonLog().log(brv::log::Level::Default, "Moved unreadable daemon state file " + path + " to " + aside);
    } else {
        daemonLog().log(brv::log::Level::Error,
                        "Could not move unreadable daemon state file " + path + " aside, error: " + reason);
    }
}

// A daemon killed between writing a temporary file and renaming it leaves
// the temporary behind; nothing else ever uses these names.
void removeLeftoverTemporaries(const std::string& path) {
    const std::string folder = folderOf(path);
    const auto slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    // The stream is this function's own; readdir is safe on a stream no other
    // thread reads.
    while (const dirent* entry = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
        const std::string name = entry->d_name;
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            ::unlinkat(::dirfd(d), name.c_str(), 0);
    }
    ::closedir(d);
}

}  // namespace

bool writeAtomically(const std::string& path, const QByteArray& bytes, brv::Error* error) {
    std::string pattern = path + ".tmp-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        brv::assignError(error, brv::fileError(errno, path));
        return false;
    }
    const std::string temporary = pattern;
    int failure = 0;
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())) ||
        ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        brv::assignError(error, brv::fileError(failure, path));
        return false;
    }
    // The rename is durable only once the folder's entry is on disk.
    if (!syncFolder(folderOf(path))) {
        brv::assignError(error, brv::fileError(errno, folderOf(path)));
        return false;
    }
    return true;
}

QByteArray encodeStateArray(const QJsonArray& array) {
    // QJsonObject keeps its keys sorted, so every object comes out sorted.
    QByteArray bytes = QJsonDocument(array).toJson(QJsonDocument::Indented);
    if (!bytes.endsWith('\n')) bytes.append('\n');
    return bytes;
}

JsonStandIns::JsonStandIns() {
    static const QByteArray digits = [] {
        std::random_device random;
        return QByteArray::number((static_cast<quint64>(random()) << 32) | random(), 36);
    }();
    // No path or name of ours holds this control character followed by the
    // number, so the marker cannot meet real content.
    marker_ = QString(QChar(1)) + QString::fromLatin1(digits) + u':';
    encodedMarker_ = "\"\\u0001" + digits + ':';
}

QJsonValue JsonStandIns::forText(QByteArray text) {
    texts_.push_back(std::move(text));
    return QJsonValue(marker_ + QString::number(texts_.size() - 1));
}

namespace {

// Appends `text`, every line after its first indented by `indent` spaces.
void appendIndented(QByteArray& out, const QByteArray& text, qsizetype indent) {
    const char* at = text.constData();
    const char* const end = at + text.size();
    while (at < end) {
        const auto* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* lineEnd = newline ? newline + 1 : end;
        out.append(at, lineEnd - at);
        if (newline && indent > 0) out.append(indent, ' ');
        at = lineEnd;
    }
}

}  // namespace

QJsonValue JsonStandIns::forArray(const std::vector<QByteArray>& elements) {
    if (elements.empty()) return QJsonArray();
    QByteArray text("[\n");
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) text.append(",\n");
        text.append(4, ' ');
        appendIndented(text, elements[i], 4);
    }
    text.append("\n]");
    return forText(std::move(text));
}

QByteArray JsonStandIns::splice(const QByteArray& encoded) const {
    QByteArray out;
    qsizetype extra = 0;
    for (const QByteArray& text : texts_) extra += text.size();
    out.reserve(encoded.size() + extra * 2);
    qsizetype from = 0;
    while (true) {
        const qsizetype at = encoded.indexOf(encodedMarker_, from);
        if (at < 0) break;
        const qsizetype digits = at + encodedMarker_.size();
        const qsizetype close = encoded.indexOf('"', digits);
        bool ok = false;
        const qulonglong index =
            close < 0 ? 0 : QByteArrayView(encoded).sliced(digits, close - digits).toULongLong(&ok);
        if (!ok || index >= texts_.size()) {
            out.append(encoded.constData() + from, at + 1 - from);
            from = at + 1;
            continue;
        }
        const qsizetype lineStart = encoded.lastIndexOf('\n', at) + 1;
        qsizetype indent = 0;
        while (lineStart + indent < at && encoded[lineStart + indent] == ' ') ++indent;
        out.append(encoded.constData() + from, at - from);
        appendIndented(out, texts_[index], indent);
        from = close + 1;
    }
    out.append(encoded.constData() + from, encoded.size() - from);
    return out;
}

QByteArray JsonStandIns::indentedText(const QJsonObject& object) {
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    if (text.endsWith('\n')) text.chop(1);
    return text;
}

std::string asideName(const std::string& path, std::chrono::system_clock::time_point when, int attempt) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    // %Y is the calendar year.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = path + ".unreadable-" + stamp;
    if (attempt > 1) name += "-" + std::to_string(attempt);
    return name;
}

std::vector<QJsonObject> loadStateArray(const std::string& path, const StateElementReader& read, brv::Clock& clock) {
    removeLeftoverTemporaries(path);
    QByteArray bytes;
    std::string reason;
    switch (readWholeFile(path, &bytes, &reason)) {
    case ReadResult::missing: return {};
    case ReadResult::failed:
        logLoadFailure(path, reason);
        setAside(path, clock);
        return {};
    case ReadResult::ok: break;
    }

    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        logLoadFailure(path,
                       parseError.error != QJsonParseError::NoError
                           ? parseError.errorString().toStdString() + " at offset " + std::to_string(parseError.offset)
                           : std::string("The file does not hold a JSON array"));
        setAside(path, clock);
        return {};
    }

    std::vector<QJsonObject> good;
    bool anyBad = false;
    const QJsonArray array = document.array();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue value = array.at(i);
        std::string why;
        if (!value.isObject()) {
            why = "not an object";
        } else if (read && !read(value.toObject(), &why)) {
            if (why.empty()) why = "unreadable";
        } else {
            good.push_back(value.toObject());
            continue;
        }
        anyBad = true;
        logLoadFailure(path, "entry " + std::to_string(i) + ": " + why);
    }

    if (anyBad) {
        // The next save writes only the good entries; the bad ones stay in
        // this copy.
        std::string aside;
        if (copyAside(path, bytes, clock, &aside, &reason)) {
            daemonLog().log(brv::log::Level::Default,
                            "Kept a copy of daemon state file " + path + " with unreadable entries at " + aside);
        } else {
            daemonLog().log(brv::log::Level::Error,
                            "Could not keep a copy of daemon state file " + path + ", error: " + reason);
        }
    }
    return good;
}

StateWriter::StateWriter(WriteFunction write)
    : write_(std::move(write)),
      queue_(
          std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".brivarod.state-writer")) {}

StateWriter::~StateWriter() {
    flush();
    queue_.reset();
}

void StateWriter::write(const std::string& path, QByteArray bytes) {
    queue_->async([this, path, bytes = std::move(bytes)]() mutable { add(path, std::move(bytes)); });
}

void StateWriter::add(const std::string& path, QByteArray bytes) {
    BRV_CHECK_OWNER(*queue_);
    // Older bytes of the file are dropped and the new ones go to the end,
    // so files handed in together are written in the order of their newest
    // hand-in: the daemon relies on that order when a kill comes between two
    // files. The hand-ins that queue up behind a slow write are written
    // together by one drain after them.
    std::erase_if(pending_, [&](const auto& entry) { return entry.first == path; });
    pending_.emplace_back(path, std::move(bytes));
    if (drainPosted_) return;
    drainPosted_ = true;
    queue_->async([this] { drain(); });
}

void StateWriter::setResultHandler(ResultHandler handler) {
    queue_->sync([&] { resultHandler_ = std::move(handler); });
}

bool StateWriter::writeAndWait(const std::string& path, QByteArray bytes, brv::Error* error) {
    bool written = false;
    queue_->sync([&] {
        // Older bytes of the file must not land after these; the other files
        // handed in before go first.
        std::erase_if(pending_, [&](const auto& entry) { return entry.first == path; });
        drain();
        written = writeOne(path, bytes, error);
    });
    return written;
}

void StateWriter::flush() {
    queue_->sync([this] { drain(); });
}

bool StateWriter::writeOne(const std::string& path, const QByteArray& bytes, brv::Error* error) {
    brv::Error failure;
    // Most saves change one of the two files only; the other's bytes are on
    // disk already and cost nothing but its fsyncs to write again.
    const auto last = lastWritten_.find(path);
    const bool unchanged = last != lastWritten_.end() && last->second == bytes;
    const bool written = unchanged || write_(path, bytes, &failure);
    if (written) {
        lastWritten_[path] = bytes;
    } else {
        // What is on disk is no longer known for sure (a failed folder sync
        // may follow a done rename): the next bytes are written whatever they are.
        lastWritten_.erase(path);
        daemonLog().log(brv::log::Level::Error,
                        "Could not save daemon state to file: " + path + ", error: " + failure.message());
        brv::assignError(error, failure);
    }
    if (resultHandler_) resultHandler_(path, written ? std::nullopt : std::optional<brv::Error>(failure));
    return written;
}

void StateWriter::drain() {
    BRV_CHECK_OWNER(*queue_);
    drainPosted_ = false;
    std::vector<std::pair<std::string, QByteArray>> batch;
    batch.swap(pending_);
    for (const auto& [path, bytes] : batch) writeOne(path, bytes, nullptr);
}

}  // namespace brivarod
