/*
 * Writes one JSON object per request to a file and hashes bodies instead of storing them. append
 * builds the object through entry, which masks the query, picks the headers to show and takes the
 * body's size and hash either from the held body or from a streamed pair, the form that
 * BodyDigest::finish returns. open has to succeed before lines are kept. The mutex covers the swap
 * of the file in open and the write in append, so lines from different threads do not mix.
 */
#include "devserver/core/RequestLog.h"

#include <QJsonDocument>

#include <httplib.h>

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/Hex.h"

namespace devserver {

namespace {

std::string lowerLogged(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isSecretKey(const std::string& rawKey) {
    const std::string key = lowerLogged(rawKey);
    if (key == "signature" || key == "x-amz-signature" || key == "x-amz-credential" || key == "x-amz-security-token") {
        return true;
    }
    // These words match anywhere in the key, so "oauth_consumer_key" is masked because it contains
    // "auth". The names above must match in full, which leaves a key such as "signature_method"
    // readable.
    for (const char* word : {"token", "password", "passwd", "secret", "pass", "auth", "session_key"}) {
        if (key.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return brv::hexLower(digest, length);
}

// Passing the length keeps text after an embedded null byte.
QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

BodyDigest::BodyDigest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }

BodyDigest::~BodyDigest() { EVP_MD_CTX_free(context_); }

void BodyDigest::update(const char* data, size_t length) {
    EVP_DigestUpdate(context_, data, length);
    size_ += length;
}

std::pair<std::uint64_t, std::string> BodyDigest::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // This ends the digest and the context is not set up again, so finish can be called once and
    // update not after it.
    EVP_DigestFinal_ex(context_, digest, &length);
    return {size_, brv::hexLower(digest, length)};
}

RequestLog::~RequestLog() {
    if (file_) std::fclose(file_);
}

bool RequestLog::open(const std::string& path, bool append, std::string* error) {
    // Opened by descriptor because fopen cannot set the mode of a new file. The mode has no effect
    // on a file that already exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (append ? 0 : O_TRUNC), 0600);
    if (fd < 0) {
        if (error) *error = "cannot open the request log " + path;
        return false;
    }
    std::lock_guard lock(mutex_);
    // The old file is closed only after the new path was opened, so a path that cannot be opened
    // leaves the current log in use.
    if (file_) std::fclose(file_);
    file_ = ::fdopen(fd, "a");
    path_ = path;
    return file_ != nullptr;
}

std::string RequestLog::maskQuery(const std::string& query) {
    std::string masked;
    size_t start = 0;
    // Empty pieces are copied with their separators, so the query keeps its shape: "a=1&&token=x"
    // becomes "a=1&&token=***".
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        const std::string key = pair.substr(0, equals);
        if (start > 0) masked += '&';
        // The key is decoded only for the test, so "%74oken" is recognised as "token" yet logged
        // as it was received. A piece without "=" has no value to hide and is copied whole.
        if (equals != std::string::npos && isSecretKey(httplib::detail::decode_url(key, true))) {
            masked += key + "=***";
        } else {
            masked += pair;
        }
        start = end + 1;
    }
    return masked;
}

std::string RequestLog::isoTime(std::chrono::system_clock::time_point time) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // Seconds and milliseconds come from one count so that they agree: 1500 gives second 1 and
    // ".500".
    const time_t seconds = static_cast<time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

QJsonObject RequestLog::entry(const LogLine& line) const {
    const size_t mark = line.target.find('?');
    const std::string path = line.target.substr(0, mark);
    const std::string query = mark == std::string::npos ? "" : line.target.substr(mark + 1);

    QJsonObject headers;
    if (line.headers) {
        static const std::array<const char*, 7> shown = {
            "Content-Type", "Content-Length", "SOAPAction", "User-Agent", "Range", "Content-MD5", "Accept-Language"};
        for (const char* name : shown) {
            auto found = line.headers->find(name);
            if (found != line.headers->end()) headers[QLatin1String(name)] = qs(found->second);
        }
        // Only the presence of these two is noted, because their values carry credentials.
        for (const char* name : {"Authorization", "Cookie"}) {
            if (line.headers->find(name) != line.headers->end())
                headers[QLatin1String(name)] = QStringLiteral("present");
        }
    }
    QJsonObject notes;
    for (const auto& [key, value] : line.notes) notes[qs(key)] = qs(value);

    QJsonObject object;
    object["time"] = qs(isoTime(clock_.wallNow()));
    object["method"] = qs(line.method);
    object["path"] = qs(path);
    object["query"] = qs(maskQuery(query));
    object["headers"] = headers;
    // A streamed body is not held, so `body` cannot supply the size and hash here.
    if (line.streamedBody) {
        object["bodySize"] = static_cast<qint64>(line.streamedBody->first);
        object["bodySha256"] = qs(line.streamedBody->second);
    } else {
        object["bodySize"] = static_cast<qint64>(line.body.size());
        object["bodySha256"] = qs(sha256Hex(line.body));
    }
    object["route"] = qs(line.route);
    object["status"] = line.status;
    object["notes"] = notes;
    object["fault"] = qs(line.fault);
    return object;
}

void RequestLog::append(const LogLine& line) {
    // Built before the lock is taken, so hashing a large body does not hold up other threads;
    // lines may therefore land slightly out of time order. Compact JSON contains no raw line
    // breaks, so the added one ends the record.
    const QByteArray text = QJsonDocument(entry(line)).toJson(QJsonDocument::Compact) + '\n';
    std::lock_guard lock(mutex_);
    // Without an open file the line is dropped silently.
    if (!file_) return;
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), file_);
    std::fflush(file_);
}

}  // namespace devserver
