/*
 * Checks a job object field by field and stops at the first fault, which it returns as an error in
 * the validation domain. The entry point, validateJobDictionary, hands the server address and the
 * file list to helpers. Only the file list is changed: it is rebuilt with canonical local paths
 * and put back once every entry has passed, so a refused job leaves the caller's dictionary as it
 * was.
 */
#include "recorder/Liftwell/Server/BRVJobValidation.h"

#include <QJsonArray>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <set>

#include "recorder/Liftwell/Server/BRVManagedUploadJob.h"

namespace liftwell {

namespace {

brv::Error invalid(long code, const std::string& why) {
    return brv::Error(kValidationErrorDomain, code, "The job failed validation", why);
}

bool isLoopbackHost(const QString& host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

std::optional<brv::Error> checkServerURL(const QJsonValue& value, const BRVJobValidationPolicy& policy) {
    if (!value.isString()) return invalid(kValidationInvalidValue, "server_url is not text");
    const QUrl url(value.toString(), QUrl::StrictMode);
    // Strict parsing still accepts a relative reference such as "upload/x", so the host is tested
    // as well. User info is refused, which keeps a name or password out of the stored address.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return invalid(kValidationInvalidValue, "server_url is not an absolute URL");
    const QString scheme = url.scheme().toLower();
    if (scheme == "https") return std::nullopt;
    if (scheme == "http" && policy.allowLoopbackHttp && isLoopbackHost(url.host())) return std::nullopt;
    return invalid(kValidationInvalidValue, "server_url must be an https URL");
}

// Works on bytes. Those of multi-byte UTF-8 characters are 0x80 and above, so non-English names
// pass. The unsigned type matters: as negative chars they would fall below 0x20.
bool hasControlCharacters(const std::string& text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Works on a copy of the array and assigns it back only after the loop, so an early return leaves
// the value untouched. An empty array passes.
std::optional<brv::Error> checkFiles(QJsonValue* value) {
    if (!value->isArray()) return invalid(kValidationInvalidValue, "file_list is not an array");
    QJsonArray files = value->toArray();
    std::set<std::string> seen;
    // The server keeps one file per remote path: a second would overwrite the
    // first, and the job would still complete.
    std::set<std::string> remotes;
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (!files[i].isObject()) return invalid(kValidationInvalidValue, "a file_list element is not an object");
        QJsonObject file = files[i].toObject();
        const QJsonValue local = file.value("local_path");
        const QJsonValue remote = file.value("remote_path");
        if (!local.isString() || !remote.isString())
            return invalid(kValidationMissingMandatoryProperty, "a file lacks local_path or remote_path");
        const std::string remoteText = remote.toString().toStdString();
        // The limit of 1024 counts UTF-8 bytes, not characters.
        if (remoteText.empty() || remoteText.size() > 1024 || hasControlCharacters(remoteText))
            return invalid(kValidationInvalidValue, "a remote_path is empty, too long or holds control characters");
        if (!remotes.insert(remoteText).second)
            return invalid(kValidationInvalidValue, "a remote_path is listed twice");
        const std::string given = local.toString().toStdString();
        char resolved[PATH_MAX];
        struct stat status {};
        // The order matters: stat reads the resolved path, which is filled only when realpath
        // succeeded. Because realpath follows links, the type and owner tested are those of the
        // target.
        if (given.empty() || given[0] != '/' || !::realpath(given.c_str(), resolved) ||
            ::stat(resolved, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
            return invalid(kValidationInvalidValue, "a local_path is not a regular file of this user");
        // Compares canonical paths, so "/v/a.mov" and "/v/x/../a.mov" count as the same file when
        // both resolve.
        if (!seen.insert(resolved).second) return invalid(kValidationInvalidValue, "a local_path is listed twice");
        file.insert("local_path", QString::fromUtf8(resolved));
        files[i] = file;
    }
    *value = files;
    return std::nullopt;
}

}  // namespace

// Takes the whole range 1550 to 1599 and not just the codes used here, so the multiple-errors code
// 1560 counts too. The API layer uses this to answer 406 instead of 500.
bool isValidationError(const brv::Error& error) {
    return error.domain() == kValidationErrorDomain && error.code() >= 1550 && error.code() < 1600;
}

bool isAcceptableJobID(const std::string& id) {
    if (id.empty() || id.size() > 128) return false;
    // The cast is needed because isalnum is undefined for negative char values.
    for (const char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    // Both consist of allowed characters, but as path components they would be resolved away:
    // "/jobs/.." becomes "/", and the job could not be reached.
    return id != "." && id != "..";
}

std::optional<brv::Error> validateJobDictionary(QJsonObject* dictionary, bool creating,
                                                const BRVJobValidationPolicy& policy) {
    const QJsonValue id = dictionary->value("id");
    // An update may leave these out, so they are demanded only on creation. Types and lengths are
    // checked below in either case.
    if (creating) {
        if (!id.isString()) return invalid(kValidationMissingMandatoryProperty, "id is missing");
        if (!isAcceptableJobID(id.toString().toStdString())) return invalid(kValidationInvalidValue, "id is malformed");
        for (const char* key : {"session_id", "server_url"})
            if (isBlank(dictionary->value(key)))
                return invalid(kValidationMissingMandatoryProperty, std::string(key) + " is missing");
    }
    // A null or absent value counts as not given and passes; only a value of another type is
    // refused.
    for (const char* key : {"session_id", "state"}) {
        const QJsonValue value = dictionary->value(key);
        if (!value.isNull() && !value.isUndefined() && !value.isString())
            return invalid(kValidationInvalidValue, std::string(key) + " is not text");
    }
    const QJsonValue session = dictionary->value("session_id");
    // QString counts UTF-16 units, so a character outside the basic plane takes two of the 256.
    if (session.isString() && session.toString().size() > 256)
        return invalid(kValidationInvalidValue, "session_id is too long");
    if (!isBlank(dictionary->value("server_url")))
        if (auto error = checkServerURL(dictionary->value("server_url"), policy)) return error;
    const QJsonValue restarting = dictionary->value("restarting");
    if (!restarting.isNull() && !restarting.isUndefined() && !restarting.isBool())
        return invalid(kValidationInvalidValue, "restarting is not a boolean");
    QJsonValue files = dictionary->value("file_list");
    if (!files.isNull() && !files.isUndefined()) {
        if (auto error = checkFiles(&files)) return error;
        dictionary->insert("file_list", files);
    }
    return std::nullopt;
}

}  // namespace liftwell
