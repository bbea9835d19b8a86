#include "brivarod/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <vector>

#include <QString>
#include <QTextBoundaryFinder>

#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "base/PosixError.h"
#include "base/Utf8.h"
#include "log/Log.h"

using namespace groundwork;

namespace brivarod {

namespace {

// The system log keeps whole entries only up to about this size.
constexpr std::size_t kMaximumEntryLength = 1024;

bool isLineBreak(QChar c) {
    const char16_t u = c.unicode();
    return u == u'\n' || u == u'\r' || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

// Every line break ends a line (CR LF counts once); empty lines are dropped.
std::vector<QString> nonEmptyLines(const QString& text) {
    std::vector<QString> lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i <= n; ++i) {
        if (i < n && !isLineBreak(text[i])) continue;
        if (i > start) lines.push_back(text.mid(start, i - start));
        if (i + 1 < n && text[i] == u'\r' && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    return lines;
}

// Pieces of at most `limit` user-perceived characters, so a cut never splits
// an accented letter or an emoji sequence.
std::vector<QString> graphemePieces(const QString& line, std::size_t limit) {
    std::vector<QString> pieces;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
    qsizetype pieceStart = 0;
    std::size_t clusters = 0;
    while (finder.toNextBoundary() != -1) {
        if (++clusters == limit) {
            pieces.push_back(line.mid(pieceStart, finder.position() - pieceStart));
            pieceStart = finder.position();
            clusters = 0;
        }
    }
    if (pieceStart < line.size()) pieces.push_back(line.mid(pieceStart));
    return pieces;
}

bool isSignatureValueCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '%' || c == '+' || c == '/' || c == '=' || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

std::string lowercased(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

constexpr const char* kRedacted = "REDACTED";

// Replaces what follows each "name=" up to the end of the value.
void redactQueryValues(std::string& text, const std::string& lowerName) {
    // The lower-cased copy takes the same replacements, so positions agree.
    std::string lower = lowercased(text);
    std::size_t from = 0;
    while (true) {
        const std::size_t at = lower.find(lowerName, from);
        if (at == std::string::npos) return;
        const std::size_t valueStart = at + lowerName.size();
        std::size_t valueEnd = valueStart;
        while (valueEnd < text.size() && isSignatureValueCharacter(text[valueEnd])) ++valueEnd;
        text.replace(valueStart, valueEnd - valueStart, kRedacted);
        lower.replace(valueStart, valueEnd - valueStart, kRedacted);
        from = valueStart + std::char_traits<char>::length(kRedacted);
    }
}

// Replaces the content of every element whose name starts with `namePrefix`
// ("<StringToSign>", "<StringToSignBytes>"). An element left open hides the
// rest of the text: better too little in the log than a signature.
void redactElements(std::string& text, const std::string& namePrefix) {
    const std::string open = "<" + namePrefix;
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(open, from);
        if (at == std::string::npos) return;
        std::size_t nameEnd = at + open.size();
        while (nameEnd < text.size() && std::isalnum(static_cast<unsigned char>(text[nameEnd]))) ++nameEnd;
        if (nameEnd >= text.size() || text[nameEnd] != '>') {
            from = nameEnd;
            continue;
        }
        const std::string name = text.substr(at + 1, nameEnd - at - 1);
        const std::size_t contentStart = nameEnd + 1;
        const std::size_t close = text.find("</" + name + ">", contentStart);
        const std::size_t contentEnd = close == std::string::npos ? text.size() : close;
        text.replace(contentStart, contentEnd - contentStart, kRedacted);
        from = contentStart + std::char_traits<char>::length(kRedacted);
    }
}

}  // namespace

Logger::Logger(brv::log::SystemLog log, std::shared_ptr<brv::log::LogFile> fileHandle)
    : log_(std::move(log)), fileHandle_(std::move(fileHandle)) {}

void Logger::log(LogType type, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string text = BRVStringWithFormatArguments(format, args);
    va_end(args);
    logText(type, text);
}

void Logger::logText(LogType type, const std::string& text) const {
    brv::log::logLine(log_, fileHandle_.get(), type, text);
}

void Logger::logData(const std::string& bytes, LogType type) const {
    if (fileHandle_) (void)fileHandle_->append(bytes);
    if (!brv::isValidUtf8(bytes)) {
        log_.log(type, std::to_string(bytes.size()) + " bytes");
        return;
    }
    if (bytes.size() <= kMaximumEntryLength) {
        log_.log(type, bytes);
        return;
    }
    const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    for (const QString& line : nonEmptyLines(text)) {
        for (const QString& piece : graphemePieces(line, kMaximumEntryLength)) {
            log_.log(type, piece.toStdString());
        }
    }
}

const brv::log::SystemLog& daemonLog() {
    // Never freed: threads may still log while static objects are destroyed at exit.
    static const auto* log = new brv::log::SystemLog(brv::Bundle::main().info().identifier, "");
    return *log;
}

Logger daemonLogger() { return Logger(daemonLog(), nullptr); }

std::shared_ptr<brv::log::LogFile> openUploadLog(const std::string& path, brv::Error* error) {
    // O_CREAT without O_TRUNC: an existing log keeps its lines. O_NOFOLLOW
    // refuses a link planted at the path, dangling or not; O_NONBLOCK keeps
    // a pipe there from holding up the caller until someone reads it.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        brv::assignError(error, brv::fileError(errno, path));
        return nullptr;
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        brv::assignError(error, brv::fileError(EINVAL, path));
        return nullptr;
    }
    // The file now exists; LogFile checks again that it is a regular file.
    return brv::log::LogFile::openForAppending(path, error);
}

std::string redactForLog(const std::string& text) {
    std::string out = text;
    // "x-amz-signature=" contains "signature=", so one pass covers both.
    redactQueryValues(out, "signature=");
    redactQueryValues(out, "x-amz-security-token=");
    redactElements(out, "SignatureProvided");
    redactElements(out, "StringToSign");
    return out;
}

}  // namespace brivarod
