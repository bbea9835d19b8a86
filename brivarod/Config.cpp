/*
 * Turns stored settings into values the rest of the daemon can use without checking them again.
 * Each getter reads its key through readSetting, parses the QVariant, checks its range or form,
 * and on an unusable value logs a warning and returns the built-in default; limits below 1 are
 * raised to 1 instead. No value is kept between calls, so a bad setting is logged again at each
 * read. A new key needs its entry in allKeys, rawValue and defaultValue, since reading joins all
 * three. The archive folder getters also create the folder on disk.
 */
#include "brivarod/Config.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>

#include "base/Bundle.h"
#include "base/PosixError.h"
#include "brivarod/Logger.h"
#include "settings/UserDefaults.h"

namespace brivarod {

namespace {

// Null means the standard store. The pointer is not owned: nothing here deletes it, so the object
// must outlive every read made while it is set.
std::atomic<brv::UserDefaults*> userDefaultsOverride{nullptr};

brv::UserDefaults& userDefaults() {
    // One load serves both the test and the dereference, so a setUserDefaults(nullptr) in between
    // cannot lead to a null reference.
    if (auto* d = userDefaultsOverride.load()) return *d;
    return brv::UserDefaults::standard();
}

// Readers turn the time-out into counts of milliseconds or nanoseconds; far
// beyond this they would overflow. It is more than 30 years anyway.
constexpr double kLongestTimeoutSeconds = 1e9;

// The user's data folder comes from the process's one copy of the
// environment, read at start-up; no thread reads the environment itself.
std::string defaultArchiveDirectory() { return brv::applicationSupportBase() + "/brivarod"; }

void logWarning(const std::string& text) { daemonLog().log(brv::log::Level::Default, text); }

// The length is passed along, so a zero byte inside the text does not cut it short.
QString qstr(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// What a stored value looked like, for the log; settings hold no secrets, but
// a huge value must not flood the log.
std::string shown(const QVariant& value) {
    if (value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList) return "(a list)";
    if (value.typeId() == QMetaType::QVariantMap) return "(a dictionary)";
    std::string text = value.toString().toStdString();
    constexpr std::size_t kLimit = 200;
    // The limit counts UTF-8 bytes and the dots come on top: a value of 500 bytes is logged as
    // 203.
    if (text.size() > kLimit) text = text.substr(0, kLimit) + "...";
    return text;
}

std::string shown(double d) {
    char buffer[64];
    // %g drops trailing zeros, so the default 540.0 is logged as 540.
    std::snprintf(buffer, sizeof buffer, "%g", d);
    return buffer;
}

// Every read registers the built-in defaults again, so a key without a
// stored value of its own reads as its default.
QVariant readSetting(Config::Key key) {
    std::map<std::string, QVariant> defaults;
    for (Config::Key k : Config::allKeys()) defaults[Config::description(k)] = Config::defaultValue(k);
    auto& store = userDefaults();
    store.registerDefaults(defaults);
    // The store is asked for description(), not rawValue(): a value stored as "PartSize" is found,
    // one stored as "partSize" is not.
    return store.objectForKey(Config::description(key));
}

// Only logs. The caller returns the default itself and passes its text, because each type is
// written out differently.
void logUnusable(Config::Key key, const QVariant& value, const std::string& defaultText) {
    logWarning("Setting " + Config::description(key) + " has an unusable value '" + shown(value) +
               "'; using its default " + defaultText);
}

// The parsers turn these away before calling toString: Qt converts a string list with a single
// element to that element, which would then pass for a plain value.
bool isCollection(const QVariant& v) {
    return v.typeId() == QMetaType::QStringList || v.typeId() == QMetaType::QVariantList ||
           v.typeId() == QMetaType::QVariantMap;
}

// Accepts numbers and their text forms: " 12 " gives 12 and "3.0" gives 3, while "3.5" and "abc"
// give nothing.
std::optional<long long> parseInteger(const QVariant& v) {
    if (!v.isValid() || isCollection(v) || v.typeId() == QMetaType::Bool) return std::nullopt;
    const QString s = v.toString().trimmed();
    bool ok = false;
    // Tried before the real form because a double cannot hold every large whole number exactly;
    // 9007199254740993 keeps its last digit only this way.
    const long long n = s.toLongLong(&ok);
    if (ok) return n;
    // "3.0": a whole number written as a real.
    const double d = s.toDouble(&ok);
    // The bound lies just under 2^53, where a double still holds each whole number exactly, and it
    // keeps the cast within long long. So "5e6" gives 5000000, but "1e20" is refused although it
    // is whole.
    if (ok && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
    return std::nullopt;
}

std::optional<double> parseDouble(const QVariant& v) {
    if (!v.isValid() || isCollection(v) || v.typeId() == QMetaType::Bool) return std::nullopt;
    bool ok = false;
    // Qt also reads "nan" and "inf" as valid doubles, so the caller must do its own range check.
    const double d = v.toString().trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
    return d;
}

std::optional<bool> parseBool(const QVariant& v) {
    // Real booleans must be handled here, since parseInteger refuses them.
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (!v.isValid() || isCollection(v)) return std::nullopt;
    const QString s = v.toString().trimmed().toLower();
    if (s == "true" || s == "yes") return true;
    if (s == "false" || s == "no") return false;
    // Numbers count after the words have failed: "1" and "-2" are true, "0" and "0.0" are false,
    // and "on" is unusable.
    if (auto n = parseInteger(v)) return *n != 0;
    return std::nullopt;
}

// The text is neither trimmed nor checked. A stored number comes back as its digits, and an empty
// text is a valid result that each caller must judge.
std::optional<std::string> parseText(const QVariant& v) {
    if (!v.isValid() || isCollection(v) || !v.canConvert<QString>()) return std::nullopt;
    return v.toString().toStdString();
}

long long defaultInteger(Config::Key key) { return Config::defaultValue(key).toLongLong(); }
std::string defaultText(Config::Key key) { return Config::defaultValue(key).toString().toStdString(); }

// A signed limit: not a number → default; below 1 → 1.
long long readLimit(Config::Key key) {
    const QVariant v = readSetting(key);
    const auto n = parseInteger(v);
    if (!n) {
        logUnusable(key, v, std::to_string(defaultInteger(key)));
        return defaultInteger(key);
    }
    // A readable number that is too small is pulled up rather than replaced: for
    // concurrentUploadLimit, 0 or -3 gives 1, while "abc" gives the default 4. There is no upper
    // bound.
    if (*n < 1) {
        logWarning("Setting " + Config::description(key) + " is " + std::to_string(*n) + ", below 1; using 1");
        return 1;
    }
    return *n;
}

// An unsigned value: not a number or below `minimum` → default.
std::uint64_t readUnsigned(Config::Key key, long long minimum) {
    const QVariant v = readSetting(key);
    const auto n = parseInteger(v);
    // `minimum` must not be negative, or the cast below would turn a negative setting into a huge
    // count. With a minimum of 1, a PartSize of 0 gives 5242880.
    if (!n || *n < minimum) {
        logUnusable(key, v, std::to_string(defaultInteger(key)));
        return static_cast<std::uint64_t>(defaultInteger(key));
    }
    return static_cast<std::uint64_t>(*n);
}

// A path of the upload API: it is appended to the server's address, so it
// must begin with "/".
std::string readApiPath(Config::Key key) {
    const QVariant v = readSetting(key);
    const auto text = parseText(v);
    // Since parseText does not trim, a path with a leading space fails this test and the default
    // is used.
    if (!text || text->empty() || (*text)[0] != '/') {
        logUnusable(key, v, defaultText(key));
        return defaultText(key);
    }
    return *text;
}

bool makeDirectories(const std::string& path, brv::Error* error) {
    // Each missing component is made 0700: the folder holds the user's upload
    // state and recording logs, which are no one else's business.
    std::size_t pos = 0;
    while (true) {
        // Searching from pos + 1 skips the leading slash. For "/a/b/c" the rounds make "/a", then
        // "/a/b", and then, with npos, the whole path.
        pos = path.find('/', pos + 1);
        const std::string component = path.substr(0, pos);
        // EEXIST counts as success, also when another process made the folder a moment ago; a
        // folder that already exists keeps its mode.
        if (!component.empty() && ::mkdir(component.c_str(), 0700) != 0 && errno != EEXIST) {
            brv::assignError(error, brv::fileError(errno, component));
            return false;
        }
        if (pos == std::string::npos) break;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so the end of the path is
    // checked here. stat follows links, so a link to a folder is accepted.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        brv::assignError(error, brv::fileError(errno, path));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        // stat succeeded, so errno says nothing useful and the error code is given by hand.
        brv::assignError(error, brv::fileError(ENOTDIR, path));
        return false;
    }
    return true;
}

}  // namespace

// A key left out here gets no registered default and cannot be found by keyWithRawValue. The list
// is built once, on first use, and the reference stays valid afterwards.
const std::vector<Config::Key>& Config::allKeys() {
    static const std::vector<Key> keys{
        Key::archiveDirectory,
        Key::initiateUploadPath,
        Key::signedUrlsPath,
        Key::resetUploadPath,
        Key::updateUploadPath,
        Key::completeUploadPath,
        Key::concurrentUploadLimit,
        Key::concurrentLogUploadLimit,
        Key::maximumLogUploadFailures,
        Key::batchedPartSignedUrlLimit,
        Key::fileUploadPartsPerProgressReport,
        Key::partSize,
        Key::removeLogArchiveAfterUpload,
        Key::urlSessionTimeoutSecond,
        Key::caBundlePath,
    };
    return keys;
}

std::string Config::rawValue(Key key) {
    // There is no default branch, so a compiler that checks switches over enums can report a key
    // without a case.
    switch (key) {
    case Key::archiveDirectory: return "archiveDirectory";
    case Key::initiateUploadPath: return "initiateUploadPath";
    case Key::signedUrlsPath: return "signedUrlsPath";
    case Key::resetUploadPath: return "resetUploadPath";
    case Key::updateUploadPath: return "updateUploadPath";
    case Key::completeUploadPath: return "completeUploadPath";
    case Key::concurrentUploadLimit: return "concurrentUploadLimit";
    case Key::concurrentLogUploadLimit: return "concurrentLogUploadLimit";
    case Key::maximumLogUploadFailures: return "maximumLogUploadFailures";
    case Key::batchedPartSignedUrlLimit: return "batchedPartSignedUrlLimit";
    case Key::fileUploadPartsPerProgressReport: return "fileUploadPartsPerProgressReport";
    case Key::partSize: return "partSize";
    case Key::removeLogArchiveAfterUpload: return "removeLogArchiveAfterUpload";
    case Key::urlSessionTimeoutSecond: return "urlSessionTimeoutSecond";
    case Key::caBundlePath: return "caBundlePath";
    }
    return {};
}

std::optional<Config::Key> Config::keyWithRawValue(const std::string& raw) {
    // The match is exact, including capitals: "partSize" is found, "PartSize" is not.
    for (Key key : allKeys())
        if (rawValue(key) == raw) return key;
    return std::nullopt;
}

std::string Config::description(Key key) {
    // An abbreviation keeps its capitals in the stored name.
    if (key == Key::caBundlePath) return "CABundlePath";
    std::string name = rawValue(key);
    // Plain ASCII arithmetic, independent of the locale: "partSize" becomes "PartSize". Changing a
    // name here would leave values already stored under the old one unread.
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

// Getters return these on fallback without checking them again, so each default must itself meet
// its getter's rule, such as a leading "/" for API paths.
QVariant Config::defaultValue(Key key) {
    constexpr const char* kUploadUpdatePath = "/Brivaro/api/v1.0-beta/upload/update";
    switch (key) {
    case Key::archiveDirectory: return QVariant(qstr(defaultArchiveDirectory()));
    case Key::initiateUploadPath: return QVariant(QStringLiteral("/Brivaro/api/v1.0-beta/upload/initiate"));
    case Key::signedUrlsPath: return QVariant(QStringLiteral("/Brivaro/api/v1.0-beta/upload/SignedUrls"));
    // These three share one default path, yet each can be set on its own.
    case Key::resetUploadPath:
    case Key::updateUploadPath:
    case Key::completeUploadPath: return QVariant(QString::fromLatin1(kUploadUpdatePath));
    case Key::concurrentUploadLimit: return QVariant(qlonglong(4));
    case Key::concurrentLogUploadLimit: return QVariant(qlonglong(1));
    case Key::maximumLogUploadFailures: return QVariant(qlonglong(3));
    case Key::batchedPartSignedUrlLimit: return QVariant(qlonglong(20));
    case Key::fileUploadPartsPerProgressReport: return QVariant(qlonglong(10));
    // 5 * 1024 * 1024 bytes.
    case Key::partSize: return QVariant(qulonglong(5242880));
    case Key::removeLogArchiveAfterUpload: return QVariant(true);
    case Key::urlSessionTimeoutSecond: return QVariant(540.0);
    case Key::caBundlePath: return QVariant(QString());
    }
    return {};
}

namespace {

// The folder the setting names, or the default one when the stored value
// cannot be used.
std::string archiveDirectorySetting() {
    const QVariant v = readSetting(Config::Key::archiveDirectory);
    std::string path;
    const auto text = parseText(v);
    if (!text || text->empty() || (*text)[0] != '/') {
        path = defaultArchiveDirectory();
        logUnusable(Config::Key::archiveDirectory, v, path);
    } else {
        path = *text;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // Trailing slashes are gone by now, so callers can append "/state.json" without doubling one:
    // "/data/x//" becomes "/data/x", and "/" alone stays.
    return path;
}

}  // namespace

// Hands a failure to the caller through `error` and logs nothing about it, unlike the two
// functions below that also make the folder.
std::optional<std::string> Config::makeArchiveDirectory(brv::Error* error) {
    const std::string path = archiveDirectorySetting();
    if (!makeDirectories(path, error)) return std::nullopt;
    return path;
}

namespace {

// Makes the folder; on failure logs a line that names the archive folder,
// with the folder on the way that failed beside the error.
bool makeArchiveDirectoryOrLog(const std::string& path) {
    brv::Error error;
    if (makeDirectories(path, &error)) return true;
    std::string description = error.message();
    const std::string* where = error.detail("NSFilePath");
    // If "/data/x/brivarod" fails because "/data/x" cannot be made, the line ends in "(/data/x)";
    // when both are the same, the path is not repeated.
    if (where && *where != path) description += " (" + *where + ")";
    daemonLog().log(brv::log::Level::Error, "Could not create archive directory " + path + ", error: " + description);
    return false;
}

}  // namespace

bool Config::prepareArchiveDirectory() { return makeArchiveDirectoryOrLog(archiveDirectorySetting()); }

std::string Config::archiveDirectory() {
    // Made at start-up (prepareArchiveDirectory), where a failure ends the
    // program; lost later, the writes into it fail and say so.
    const std::string path = archiveDirectorySetting();
    // The result is ignored on purpose: the path is returned either way. A folder deleted while
    // the daemon runs is made again at the next call.
    makeArchiveDirectoryOrLog(path);
    return path;
}

// A plain file path without a scheme. Asking for it also creates the archive folder, since it goes
// through archiveDirectory.
std::string Config::archivedRecordingUploadStateURL() { return archiveDirectory() + "/state.json"; }
std::string Config::archivedLogUploadStateURL() { return archiveDirectory() + "/log-uploads-state.json"; }

std::string Config::initiateUploadPath() { return readApiPath(Key::initiateUploadPath); }
std::string Config::signedUrlsPath() { return readApiPath(Key::signedUrlsPath); }
std::string Config::resetUploadPath() { return readApiPath(Key::resetUploadPath); }
std::string Config::updateUploadPath() { return readApiPath(Key::updateUploadPath); }
std::string Config::completeUploadPath() { return readApiPath(Key::completeUploadPath); }

long long Config::concurrentUploadLimit() { return readLimit(Key::concurrentUploadLimit); }
long long Config::concurrentLogUploadLimit() { return readLimit(Key::concurrentLogUploadLimit); }
long long Config::batchedPartSignedUrlLimit() { return readLimit(Key::batchedPartSignedUrlLimit); }
long long Config::fileUploadPartsPerProgressReport() { return readLimit(Key::fileUploadPartsPerProgressReport); }

// With a minimum of 0, a stored 0 is kept and not replaced by the default 3.
std::uint64_t Config::maximumLogUploadFailures() { return readUnsigned(Key::maximumLogUploadFailures, 0); }
// A part of 0 bytes would never move an upload forward.
std::uint64_t Config::partSize() { return readUnsigned(Key::partSize, 1); }

bool Config::removeLogArchiveAfterUpload() {
    const QVariant v = readSetting(Key::removeLogArchiveAfterUpload);
    // This tests whether a value was parsed, not the value itself, so a stored false is returned
    // and does not fall through to the default true.
    if (auto b = parseBool(v)) return *b;
    const bool fallback = defaultValue(Key::removeLogArchiveAfterUpload).toBool();
    logUnusable(Key::removeLogArchiveAfterUpload, v, fallback ? "true" : "false");
    return fallback;
}

double Config::urlSessionTimeoutSecond() {
    const QVariant v = readSetting(Key::urlSessionTimeoutSecond);
    const auto d = parseDouble(v);
    // NaN fails the first comparison and infinity the second, so "nan", "inf", 0 and -5 all give
    // 540, while 0.5 is accepted.
    if (d && *d > 0 && *d <= kLongestTimeoutSeconds) return *d;
    const double fallback = defaultValue(Key::urlSessionTimeoutSecond).toDouble();
    logUnusable(Key::urlSessionTimeoutSecond, v, shown(fallback));
    return fallback;
}

std::string Config::caBundlePath() {
    const QVariant v = readSetting(Key::caBundlePath);
    // Unlike in readApiPath, an empty text is accepted here and returned without a warning.
    const auto text = parseText(v);
    // Relative paths would depend on the daemon's working folder.
    if (!text || (!text->empty() && (*text)[0] != '/')) {
        logUnusable(Key::caBundlePath, v, "''");
        return {};
    }
    return *text;
}

// Null goes back to the standard store. The change holds from the next read on; a read under way
// finishes on the store it has already loaded.
void Config::setUserDefaults(brv::UserDefaults* defaults) { userDefaultsOverride.store(defaults); }

}  // namespace brivarod
