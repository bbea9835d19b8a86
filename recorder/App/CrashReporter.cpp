/*
 * Picks the newest unseen crash log and packs it, with a copy of the store and the matching system
 * log lines, into a zip on the desktop. The main queue does the picking and remembers the chosen
 * log's time in the settings, so a later call offers only something newer. Building runs on a
 * serial queue from a job of copied strings, then posts the outcome back to the main queue. The
 * pieces are assembled and zipped in a fresh temporary folder, and the archive reaches its final
 * name by a rename, so a partly written one never appears under it.
 */
#include "recorder/App/CrashReporter.h"

#include <QDateTime>
#include <QString>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <utility>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "dispatch/Dispatch.h"
#include "recorder/App/AppFolders.h"
#include "recorder/App/CrashReportSystemLog.h"
#include "recorder/Library/Utility.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {

namespace fs = std::filesystem;
using groundwork::BRVLog;
using CrashTime = std::chrono::system_clock::time_point;

namespace {

// Where the time sits in a crash log's name: after the 17 characters of the
// prefix, 17 characters "YYYY-MM-DD-HHMMSS", UTC.
constexpr std::size_t kNameTimeOffset = 17;
constexpr std::size_t kNameTimeLength = 17;
// "system.log" holds the program's lines of the hour before the crash.
constexpr std::chrono::hours kSystemLogSpan{1};

std::optional<CrashTime> crashNameTime(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char end = 0;
    // The final %c has to find nothing: exactly six conversions means the text ends with the
    // seconds, as in "2021-03-04-150607".
    if (text.size() != kNameTimeLength ||
        std::sscanf(text.c_str(), "%4d-%2d-%2d-%2d%2d%2d%c", &year, &month, &day, &hour, &minute, &second, &end) != 6) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // The fields are UTC, so timegm is needed; mktime would shift them by the machine's time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

std::string crashNameTimeText(CrashTime time) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &parts);
    return text;
}

// The file's own modification time (a link is not followed), to the
// millisecond: what the setting can hold.
std::optional<CrashTime> crashFileTime(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    using namespace std::chrono;
    // Finer digits would be lost in the setting, and the same file would then look newer than its
    // own stored time on the next call.
    return CrashTime(duration_cast<system_clock::duration>(
        floor<milliseconds>(seconds(status.st_mtim.tv_sec) + nanoseconds(status.st_mtim.tv_nsec))));
}

std::string storedCrashDateText(CrashTime time) {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(millis, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

// A missing or unreadable setting gives none, which the caller treats as no log looked at yet.
std::optional<CrashTime> storedCrashDate(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    QDateTime date = QDateTime::fromString(QString::fromStdString(*text), Qt::ISODateWithMs);
    if (!date.isValid()) return std::nullopt;
    return CrashTime(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

// A consistent copy of a live store, write-ahead log included, that opens
// without the log beside it.
bool backUpStore(const std::string& from, const std::string& to) {
    // Both start null because closing a null handle does nothing, so the closes below also suit a
    // failed open.
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    bool copied =
        sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_open_v2(to.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (copied) {
        sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
        // -1 copies all remaining pages in a single step; anything but SQLITE_DONE, a busy store
        // included, counts as failure.
        copied = backup != nullptr && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        // Finish stands on the left of && so that it runs, and frees the backup, even when the
        // step failed.
        if (backup != nullptr) copied = sqlite3_backup_finish(backup) == SQLITE_OK && copied;
        // The copied header still carries the source's journal mode. Switching to DELETE lets the
        // copy open without a write-ahead log.
        copied = copied && sqlite3_exec(target, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(source);
    sqlite3_close(target);
    if (!copied) {
        BRVLog("Unable to copy the store %s for the crash report", from.c_str());
        std::error_code ignored;
        // A partial copy must not end up in the report.
        fs::remove(to, ignored);
    }
    return copied;
}

std::string systemLogText(const std::string& applicationName, const fs::path& crashLog, CrashTime crashTime) {
    // Lines of the crash's own second count as before it.
    CrashTime from = crashTime - kSystemLogSpan;
    // A name's time has whole seconds only. For a crash at 15:06:07 the span runs from 14:06:07 to
    // 15:06:08.
    CrashTime to = crashTime + std::chrono::seconds(1);
    if (auto lines = journalExcerpt(applicationName, from, to)) return *lines;
    // The crashed run's log is looked for beside the crash log, under the same name with ".log" as
    // its extension.
    fs::path ownLog = crashLog;
    ownLog.replace_extension(".log");
    if (auto lines = logFileExcerpt(ownLog.string(), from, to)) return *lines;
    return "Neither the journal nor the crashed run's own log holds lines of the hour before the crash.\n";
}

bool writeTextFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out write errors that buffering would otherwise hide until the stream
    // is destroyed.
    return static_cast<bool>(out.flush());
}

// Puts the archive on the desktop under `name` in one step, replacing an
// earlier report of that name rather than adding to it.
bool publishArchive(const fs::path& archive, const fs::path& desktop, const std::string& name) {
    // The temporary file lies on the desktop itself because a rename is atomic only within one
    // file system. The leading dot keeps it hidden meanwhile.
    std::string temporary = (desktop / ("." + name + "-XXXXXX")).string();
    int fd = ::mkstemp(temporary.data());  // mode 0600, a name nobody else has
    if (fd < 0) return false;
    std::ifstream in(archive, std::ios::binary);
    char buffer[64 * 1024];
    bool written = static_cast<bool>(in);
    // The last, shorter block sets the stream's fail state, so the loop goes by the bytes read and
    // not by the stream.
    while (written && in.read(buffer, sizeof buffer).gcount() > 0) {
        const char* data = buffer;
        auto left = static_cast<std::size_t>(in.gcount());
        // One write may take only part of the block, so the rest is offered again from where it
        // stopped.
        while (written && left > 0) {
            ssize_t n = ::write(fd, data, left);
            written = n > 0;
            data += n > 0 ? n : 0;
            left -= n > 0 ? static_cast<std::size_t>(n) : 0;
        }
    }
    // fsync and close come first in their conditions so they run even after a failed write.
    // Syncing before the rename keeps the final name from pointing at data not yet on disk.
    written = ::fsync(fd) == 0 && written;
    written = ::close(fd) == 0 && written;
    if (written && ::rename(temporary.c_str(), (desktop / name).c_str()) == 0) return true;
    ::unlink(temporary.c_str());
    return false;
}

struct CrashReportJob {
    std::string crashLogPath;
    std::string storePath;
    std::string desktop;
    std::string temporary;
    std::string applicationName;
};

bool fillCrashReport(const CrashReportJob& job, const fs::path& folder, CrashTime crashTime) {
    fs::path crashLog(job.crashLogPath);
    std::error_code ignored;
    // Each copy that fails is left out; the report carries what there is.
    fs::copy_file(crashLog, folder / crashLog.filename(), ignored);
    if (!job.storePath.empty()) backUpStore(job.storePath, (folder / fs::path(job.storePath).filename()).string());
    // Only this file decides the result: a report lacking the crash log or the store still counts
    // as filled.
    return writeTextFile(folder / CrashReporter::kSystemLogName,
                         systemLogText(job.applicationName, crashLog, crashTime));
}

bool buildCrashReport(const CrashReportJob& job) {
    fs::path crashLog(job.crashLogPath);
    // The name came from a folder listing: it is only ever a name inside a
    // folder of ours, never a path.
    std::string logName = crashLog.filename().string();
    if (logName.empty() || logName == "." || logName == "..") return false;
    // "Brivaro-crash-log2021-03-04-150607.crash" yields "2021-03-04-150607" from position 17. A
    // shorter or differently built name falls back to the file's modification time.
    auto crashTime = logName.size() >= kNameTimeOffset + kNameTimeLength
                         ? crashNameTime(logName.substr(kNameTimeOffset, kNameTimeLength))
                         : std::nullopt;
    if (!crashTime) crashTime = crashFileTime(crashLog);
    if (!crashTime) return false;
    std::string reportName = CrashReporter::kReportNamePrefix + crashNameTimeText(*crashTime);

    // A folder only we can enter, so nobody can put a link where the report goes.
    std::string staging = job.temporary + "/brivaro-crash-report-XXXXXX";
    // mkdtemp replaces the X's inside the string, so the paths built from it below use the real
    // folder name.
    if (::mkdtemp(staging.data()) == nullptr) return false;
    fs::path report = fs::path(staging) / reportName;
    std::error_code made;
    bool written = fs::create_directory(report, made) && fillCrashReport(job, report, *crashTime);
    // The archive sits beside the report folder, not inside it, so it is not part of what gets
    // zipped.
    fs::path archive = fs::path(staging) / (reportName + ".zip");
    brv::Error zipError;
    written = written && recorder::createZipArchive(archive.string(), staging, {reportName}, &zipError);
    written = written && publishArchive(archive, job.desktop, reportName + ".zip");
    std::error_code ignored;
    // Runs after success and failure alike; by now a finished archive has been copied to the
    // desktop.
    fs::remove_all(staging, ignored);
    return written;
}

}  // namespace

// Both references are kept, so the folders and the settings must outlive this object.
CrashReporter::CrashReporter(AppFolders& folders, brv::UserDefaults& settings)
    : folders_(folders),
      settings_(settings),
      queue_(std::make_unique<brv::dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".crashreport")) {}

// Defined here because destroying the queue needs its full type, which the header only declares.
CrashReporter::~CrashReporter() = default;

std::optional<std::string> CrashReporter::getLastCrashLogPath() {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    // Read before the loop's result overwrites the setting below; the comparison needs the
    // previous value.
    auto last = storedCrashDate(settings_.stringForKey(kLastCrashDateKey));
    std::optional<fs::path> candidate;
    CrashTime candidateTime;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty listing instead of an
    // exception, and so no candidate.
    for (const auto& entry : fs::directory_iterator(folders_.crashLogFolder(), error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(folders_.applicationName()) || !name.ends_with(".crash")) continue;
        std::error_code statusError;
        // symlink_status looks at the entry itself, so a link is skipped even when it points to a
        // regular file.
        if (!fs::is_regular_file(entry.symlink_status(statusError))) continue;
        auto time = crashFileTime(entry.path());
        if (!time) continue;
        // The listing's order is no order at all: the newest wins, and of two
        // of the same time the later name.
        if (!candidate || *time > candidateTime || (*time == candidateTime && name > candidate->filename().string())) {
            candidate = entry.path();
            candidateTime = *time;
        }
    }
    if (!candidate) return std::nullopt;
    // Stored before the comparison, so a log is returned once and not offered again, whether or
    // not a report of it succeeds.
    settings_.setString(kLastCrashDateKey, storedCrashDateText(candidateTime));
    if (last && candidateTime <= *last) return std::nullopt;
    return candidate->string();
}

void CrashReporter::createCrashReport(const std::string& crashLogPath, const std::string& storePath,
                                      std::function<void(bool written)> done) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    CrashReportJob job{crashLogPath, storePath, folders_.desktopFolder(), folders_.temporaryFolder(),
                       folders_.applicationName()};
    // The job is moved in and `this` is not captured, so the work touches no member of the
    // reporter.
    queue_->async([job = std::move(job), done = std::move(done)] {
        bool written = buildCrashReport(job);
        if (!written) BRVLog("Unable to leave a crash report of %s on the desktop", job.crashLogPath.c_str());
        brv::dispatch::mainQueue().async([done, written] {
            if (done) done(written);
        });
    });
}

}  // namespace brivaro::app
