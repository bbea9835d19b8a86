#pragma once

// The daemon's state files: a JSON array per file, written whole and
// atomically, read back element by element so that one bad entry does not
// cost the others. A file that cannot be used is kept aside for a person to
// look at, never overwritten by the next save.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"

namespace brv::dispatch {
class SerialQueue;
}

namespace brivarod {

// Replaces the file with `bytes` (mode 0600): a temporary file in the same
// folder is written and synced, renamed over the path, then the folder is
// synced. On failure the old file is left as it was.
bool writeAtomically(const std::string& path, const QByteArray& bytes, brv::Error* error);

// Pretty-printed with four spaces, keys sorted, "/" unescaped, a final line feed.
QByteArray encodeStateArray(const QJsonArray& array);

// Encodes a state file's entry whose big, mostly unchanged members (the
// parts of a file and their uploaders) are kept as text between saves. Each
// such member goes into the JSON object as a stand-in string; after
// encodeStateArray, splice() puts the kept text in its place, indented like
// the line it lands on, so the bytes are those of the plain encoding. That
// spares the save re-encoding hundreds of unchanged parts ten times a second.
class JsonStandIns {
public:
    JsonStandIns();

    // `text`: an object as indentedText writes it.
    QJsonValue forText(QByteArray text);
    // An array of such texts; an empty list is an empty array as it stands.
    QJsonValue forArray(const std::vector<QByteArray>& elements);
    // `encoded` with every stand-in replaced.
    QByteArray splice(const QByteArray& encoded) const;

    // The value as QJsonDocument::Indented writes it at the top level,
    // without a final line feed.
    static QByteArray indentedText(const QJsonObject& object);

private:
    QString marker_;  // a control character and a random number
    QByteArray encodedMarker_;
    std::vector<QByteArray> texts_;
};

// The name a file is kept aside under: "<path>.unreadable-<yyyyMMddTHHmmssZ>",
// with "-2", "-3"... appended when that name is taken.
std::string asideName(const std::string& path, std::chrono::system_clock::time_point when, int attempt);

// Decodes one element into the caller's list; false with a reason when the
// element cannot be used.
using StateElementReader = std::function<bool(const QJsonObject& element, std::string* reason)>;

// Reads the array at `path` and hands each element to `read`; returns the
// elements that were read. A missing file is an empty array. A file that is
// not a JSON array is moved aside; when some elements were bad, a copy of the
// file is put aside before anything can overwrite it. Both are logged to the
// daemon log. Temporary files that an interrupted write left beside the
// file are removed.
std::vector<QJsonObject> loadStateArray(const std::string& path, const StateElementReader& read, brv::Clock& clock);

// Writes state files off the main thread, one at a time, in the order they
// were handed in. When a file is handed in again before its earlier bytes
// were written, only the newest bytes are written, in the place of that
// newest hand-in. Bytes equal to those this writer last wrote to the file
// successfully are not written again (and count as written).
class StateWriter {
public:
    using WriteFunction = std::function<bool(const std::string& path, const QByteArray& bytes, brv::Error* error)>;
    // Told of every write's outcome, on the writer's thread, in write order.
    using ResultHandler = std::function<void(const std::string& path, const std::optional<brv::Error>& error)>;

    explicit StateWriter(WriteFunction write = writeAtomically);
    ~StateWriter();  // writes what is pending
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    // Set before the first write.
    void setResultHandler(ResultHandler handler);

    // Any thread; returns at once.
    void write(const std::string& path, QByteArray bytes);
    // Writes the file in its turn after everything handed in before, and
    // waits for it; false (with the reason) when it could not be written.
    bool writeAndWait(const std::string& path, QByteArray bytes, brv::Error* error);
    // Waits until everything handed in so far is written.
    void flush();

private:
    void add(const std::string& path, QByteArray bytes);
    void drain();
    bool writeOne(const std::string& path, const QByteArray& bytes, brv::Error* error);

    WriteFunction write_;
    // The writer's queue owns everything below: the hand-ins are posted to it.
    ResultHandler resultHandler_;
    std::vector<std::pair<std::string, QByteArray>> pending_;
    std::map<std::string, QByteArray> lastWritten_;
    bool drainPosted_ = false;
    std::unique_ptr<brv::dispatch::SerialQueue> queue_;
};

}  // namespace brivarod
