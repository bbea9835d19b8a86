/*
 * Takes in live broadcasts over HTTP and keeps them in memory: a start announces the stream
 * levels, segments then arrive one by one for those levels, and a stop closes the broadcast to
 * further segments. Each handler checks what the request alone can show first, and takes the lock
 * only to compare it with the kept broadcasts and change them. A broadcast has to be started
 * before its segments are accepted, and it stays in the map after its stop. A running byte total
 * follows the kept segments and bounds their memory. The whole state can be written to JSON and
 * read back through the same parsers that check live requests.
 */
#include "devserver/broadcast/BroadcastService.h"

#include "Groundwork/BRVLog.h"
#include "devserver/Services.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <set>

using namespace groundwork;

namespace devserver {

namespace {

// The backslash keeps the dot literal in the route's regular expression. The groups appended to
// this root become matches[1] and up; the root itself has no group, so adding one would shift
// every index the handlers use.
const std::string kRoot = R"(/Brivaro/Services/BroadcastUpload\.svc/)";

// One row of the route table. The member pointer lets a single loop register handlers that share a
// signature.
struct Route {
    const char* method;
    std::string pattern;
    const char* name;
    void (BroadcastService::*operation)(const Request&, Response&, Exchange&);
};

// Body limits in bytes, 65,536 for a start and 67,108,864 for a segment. A body of exactly the
// limit is still accepted; one byte more is answered with 413 before it is parsed.
constexpr std::size_t kMaxStartBody = 64 * 1024;
constexpr std::size_t kMaxSegmentBody = 64 * 1024 * 1024;
// Also bounds the linear search for a stream id, which runs for each announced level and each
// segment.
constexpr int kMaxStreams = 16;
// The recorder refuses targets under 3 s; an hour is far past any real setting.
constexpr std::int32_t kShortestSegmentSeconds = 3;
constexpr std::int32_t kLongestSegmentSeconds = 3600;
// A segment is cut near its target, at the latest after twice the target, but
// the last one of a stream may carry a backlog; twenty targets still rules out
// a duration that no segmenter produces.
constexpr std::int64_t kSegmentDurationTargets = 20;
constexpr std::int32_t kH264MainProfile = 77;
// Level numbers are ten times the level, so 42 is 4.2 and 50 is 5.0. Other levels are refused even
// if they lie between the two.
const std::set<std::int32_t> kH264Levels = {42, 50};

// Every reply that refuses a request: the status, a one-line reason in the
// body, the reason in the request log and on the console.
void refuse(Response& response, Exchange& exchange, int status, const std::string& reason) {
    // Touches only the reply and the log entry, so a handler can return through it whether or not
    // it holds the lock.
    response.status = status;
    response.set_content(reason + "\n", "text/plain; charset=utf-8");
    exchange.note("refused", reason);
    BRVLog("broadcast: refused with %d: %s", status, reason.c_str());
}

bool isLowerCaseGuid(const std::string& text) {
    // Compiled once, on first use, and shared by the worker threads. Upper case is refused because
    // the broadcast map compares ids byte by byte: the same GUID in another case would count as a
    // different broadcast.
    static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_match(text, pattern);
}

// Decimal text as the client's "%d"/"%lld" writes it: an optional minus, no
// plus, no leading zeros, nothing around it.
template <typename Int>
std::optional<Int> parseDecimal(const std::string& text) {
    // The empty check has to come first, since the tests after it read text[0].
    if (text.empty() || text == "-" || text[0] == '+') return std::nullopt;
    const std::size_t digits = text[0] == '-' ? 1 : 0;
    // A zero may stand alone but not lead other digits: "0" passes because its size 1 is not above
    // 1, while "07" and "-07" are refused. Without this, several paths could name the same
    // segment.
    if (text.size() > digits + 1 && text[digits] == '0') return std::nullopt;
    Int value{};
    // from_chars ignores the locale and reports overflow as an error, so "2147483648" fails for a
    // 32-bit Int. It stops quietly at the first foreign character, so the end pointer must be
    // compared too, or "12x" would read as 12.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isJsonContentType(const std::string& header) {
    // Without a semicolon find returns npos and substr keeps the whole header. "Application/JSON ;
    // charset=utf-8" is cut to "Application/JSON ", then trimmed and lower-cased, and matches.
    std::string mediaType = header.substr(0, header.find(';'));
    while (!mediaType.empty() && mediaType.back() == ' ') mediaType.pop_back();
    // std::tolower is undefined for negative values other than EOF, hence the cast for bytes above
    // 127.
    for (char& c : mediaType) c = char(std::tolower(static_cast<unsigned char>(c)));
    return mediaType == "application/json";
}

std::optional<std::int32_t> jsonInt32(const QJsonObject& object, const char* name, std::string* why) {
    const QJsonValue value = object.value(QLatin1String(name));
    // A missing member reads as undefined, which is distinct from a JSON null; null falls through
    // to the integer check and gets that reason instead.
    if (value.isUndefined()) {
        *why = std::string("member \"") + name + "\" is missing";
        return std::nullopt;
    }
    // JSON has one number type, so the value is tested as a double: 3.0 passes as 3, while 3.5 and
    // 2147483648 are refused. The range test must precede the cast below, because converting an
    // out-of-range double to an integer is undefined.
    const double number = value.toDouble(std::nan(""));
    if (!value.isDouble() || std::floor(number) != number || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        *why = std::string("member \"") + name + "\" is not a 32-bit integer";
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

// One level of the start body. The level's id is its video bitrate, or its
// audio bitrate when it has no video; the recorder's H.264 encoder runs Main
// profile at level 4.2 or 5.0 depending on the machine.
std::optional<BroadcastService::Stream> parseStream(const QJsonValue& value, std::string* why) {
    if (!value.isObject()) {
        *why = "a \"Streams\" element is not an object";
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    BroadcastService::Stream stream;
    // Pairs each JSON member with the field it fills. The pointers lead into the local stream, so
    // the table is good only while that object stays in place.
    const std::pair<const char*, std::int32_t*> members[] = {
        {"Id", &stream.id},
        {"AudioBitrate", &stream.audioBitrate},
        {"VideoBitrate", &stream.videoBitrate},
        {"VideoWidth", &stream.videoWidth},
        {"VideoHeight", &stream.videoHeight},
        {"H264Profile", &stream.h264Profile},
        {"H264Level", &stream.h264Level},
    };
    // All seven members are required, also the H.264 ones of a level without video. The first bad
    // one ends the parse with its reason already in why.
    for (const auto& [name, field] : members) {
        const auto number = jsonInt32(object, name, why);
        if (!number) return std::nullopt;
        *field = *number;
    }
    const std::string level = "stream " + std::to_string(stream.id);
    const bool hasVideo = stream.videoBitrate > 0;
    // Negative values are ruled out first, so in the branches below "no video" means a video
    // bitrate of exactly 0. A level with audio 128000, video 0 and size 0x0 needs Id 128000; with
    // video 2500000 and a frame size it needs Id 2500000, whatever its audio. An accepted id is
    // therefore positive, as the segment handler requires of the stream id in its path.
    if (stream.audioBitrate < 0 || stream.videoBitrate < 0 || stream.videoWidth < 0 || stream.videoHeight < 0) {
        *why = level + ": negative bitrate or size";
    } else if (hasVideo && (stream.videoWidth == 0 || stream.videoHeight == 0)) {
        *why = level + ": video without a frame size";
    } else if (!hasVideo && (stream.videoWidth != 0 || stream.videoHeight != 0)) {
        *why = level + ": frame size without video";
    } else if (!hasVideo && stream.audioBitrate == 0) {
        *why = level + ": neither audio nor video";
    } else if (stream.id != (hasVideo ? stream.videoBitrate : stream.audioBitrate)) {
        *why = level + ": \"Id\" is neither the video bitrate nor, without video, the audio bitrate";
    } else if (stream.h264Profile != kH264MainProfile) {
        *why = level + ": \"H264Profile\" " + std::to_string(stream.h264Profile) + " is not Main (77)";
    } else if (!kH264Levels.count(stream.h264Level)) {
        *why = level + ": \"H264Level\" " + std::to_string(stream.h264Level) + " is neither 42 nor 50";
    } else {
        return stream;
    }
    return std::nullopt;
}

// The start body: "SegmentSeconds", "NumberOfStreams" and one "Streams"
// object per level; members beyond these are ignored as a web service would.
std::optional<BroadcastService::Broadcast> parseStartBody(const std::string& body, std::string* why) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *why = "body is not JSON: " + parseError.errorString().toStdString();
        return std::nullopt;
    }
    if (!document.isObject()) {
        *why = "body is not a JSON object";
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    BroadcastService::Broadcast broadcast;
    // The members are checked in a fixed order and the first failure is reported, so a body with
    // several mistakes names just one of them.
    const auto seconds = jsonInt32(object, "SegmentSeconds", why);
    if (!seconds) return std::nullopt;
    if (*seconds < kShortestSegmentSeconds || *seconds > kLongestSegmentSeconds) {
        *why = "\"SegmentSeconds\" " + std::to_string(*seconds) + " is out of range";
        return std::nullopt;
    }
    broadcast.segmentSeconds = *seconds;
    const auto count = jsonInt32(object, "NumberOfStreams", why);
    if (!count) return std::nullopt;
    const QJsonValue streams = object.value(QLatin1String("Streams"));
    if (!streams.isArray()) {
        *why = "member \"Streams\" is missing or not an array";
        return std::nullopt;
    }
    const QJsonArray levels = streams.toArray();
    // The count has to agree with the array as well as lie between 1 and 16, so an empty array is
    // refused, and so is a count of 2 with three elements.
    if (*count < 1 || *count > kMaxStreams || *count != levels.size()) {
        *why = "\"NumberOfStreams\" " + std::to_string(*count) + " does not match " + std::to_string(levels.size()) +
               " \"Streams\" elements";
        return std::nullopt;
    }
    for (const QJsonValue& value : levels) {
        auto stream = parseStream(value, why);
        if (!stream) return std::nullopt;
        // Segments are keyed by stream id and set number, so two levels with one id would
        // overwrite each other's segments. As the id is a bitrate, two video levels of equal
        // bitrate cannot be announced together.
        if (broadcast.stream(stream->id)) {
            *why = "stream id " + std::to_string(stream->id) + " is announced twice";
            return std::nullopt;
        }
        broadcast.streams.push_back(*stream);
    }
    return broadcast;
}

// The start and stop requests carry no query; a segment's carries exactly
// "format=raw" and its duration.
bool hasOnlyParams(const Request& request, const std::set<std::string>& names, std::string* why) {
    // Params is a multimap, so a repeated name shows up here and is caught by its count. This loop
    // rules out foreign and repeated names and the next one missing names; together they leave
    // each expected name exactly once, and an empty set of names allows no query at all.
    for (const auto& [name, value] : request.params) {
        if (!names.count(name)) {
            *why = "unexpected query parameter \"" + name + "\"";
            return false;
        }
        if (request.get_param_value_count(name) != 1) {
            *why = "query parameter \"" + name + "\" given more than once";
            return false;
        }
    }
    for (const std::string& name : names) {
        if (!request.has_param(name)) {
            *why = "query parameter \"" + name + "\" is missing";
            return false;
        }
    }
    return true;
}

// What one kept segment costs in memory: its block and the sample records
// read from it.
std::size_t footprint(const BroadcastService::Segment& segment) {
    // The byte total adds and subtracts this value, so it must give the same result when a segment
    // is replaced as when it was stored. That is why it uses sizes rather than capacities. The
    // overhead of the map and strings is not counted.
    return segment.block.size() + segment.parsed.samples.size() * sizeof(SegmentSample);
}

QJsonObject streamToJson(const BroadcastService::Stream& stream) {
    // The names are those of the start body, so loadState can pass a saved stream through
    // parseStream and have it meet the same checks.
    return {{"Id", stream.id},
            {"AudioBitrate", stream.audioBitrate},
            {"VideoBitrate", stream.videoBitrate},
            {"VideoWidth", stream.videoWidth},
            {"VideoHeight", stream.videoHeight},
            {"H264Profile", stream.h264Profile},
            {"H264Level", stream.h264Level}};
}

}  // namespace

// The pointer leads into the streams vector and is good only while that vector is unchanged; for a
// broadcast in the map that means while the lock is held. Null means the id was not announced.
const BroadcastService::Stream* BroadcastService::Broadcast::stream(std::int32_t streamId) const {
    for (const Stream& candidate : streams) {
        if (candidate.id == streamId) return &candidate;
    }
    return nullptr;
}

BroadcastService::BroadcastService(std::size_t maxStoredBytes, std::size_t maxBroadcasts)
    : maxStoredBytes_(maxStoredBytes), maxBroadcasts_(maxBroadcasts) {}

void BroadcastService::registerRoutes(Router& router) {
    // The groups accept any text without a slash, so an ill-formed id or number still reaches its
    // handler and gets a 400 with a reason. Since the pattern must match the whole path, a
    // segment's longer path cannot fall into the start route.
    const Route routes[] = {
        {"PUT", kRoot + "([^/]+)", "broadcast.start", &BroadcastService::start},
        {"PUT", kRoot + "([^/]+)/([^/]+)/([^/]+)", "broadcast.segment", &BroadcastService::segment},
        {"DELETE", kRoot + "([^/]+)", "broadcast.stop", &BroadcastService::stop},
    };
    for (const Route& route : routes) {
        // The member pointer is copied because the table ends with this function. The service is
        // captured by address, so it must outlive the router's use of the handlers.
        Handler handler = [this, operation = route.operation](const Request& request, Response& response,
                                                              Exchange& exchange) {
            (this->*operation)(request, response, exchange);
        };
        // Compared as a std::string because == on two character pointers would compare addresses.
        if (std::string(route.method) == "PUT")
            router.put(route.pattern, route.name, std::move(handler));
        else
            router.del(route.pattern, route.name, std::move(handler));
    }
}

void BroadcastService::start(const Request& request, Response& response, Exchange& exchange) {
    const std::string id = request.matches[1];
    exchange.note("broadcastId", id);
    std::string why;
    if (!isLowerCaseGuid(id)) return refuse(response, exchange, 400, "broadcast id is not lower-case GUID text");
    if (!hasOnlyParams(request, {}, &why)) return refuse(response, exchange, 400, why);
    if (!isJsonContentType(request.get_header_value("Content-Type")))
        return refuse(response, exchange, 415, "start body is not sent as application/json");
    if (request.body.size() > kMaxStartBody) return refuse(response, exchange, 413, "start body too large");
    // Parsed before the lock is taken, so a slow body does not hold up requests for other
    // broadcasts.
    auto broadcast = parseStartBody(request.body, &why);
    if (!broadcast) return refuse(response, exchange, 400, "start body: " + why);
    broadcast->id = id;

    // Held from the duplicate check to the insertion: of two simultaneous starts with one id, one
    // is stored and the other gets 403.
    std::lock_guard lock(mutex_);
    // The recorder retries a start whose reply it lost; after a refused start
    // it reads 403 as "already started" and goes on to send its segments.
    if (broadcasts_.count(id)) return refuse(response, exchange, 403, "broadcast " + id + " was already started");
    // Comes after the duplicate check, so a repeated start for a kept broadcast still gets 403
    // when the map is full. Stopped broadcasts count as well, since stop does not remove them.
    if (broadcasts_.size() >= maxBroadcasts_)
        return refuse(response, exchange, 507,
                      "no room for another broadcast (" + std::to_string(maxBroadcasts_) + " kept)");
    // Read before the move below, which takes the streams out of the local object.
    exchange.note("streams", std::to_string(broadcast->streams.size()));
    broadcasts_.emplace(id, std::move(*broadcast));
    response.status = 200;
}

void BroadcastService::segment(const Request& request, Response& response, Exchange& exchange) {
    const std::string id = request.matches[1];
    exchange.note("broadcastId", id);
    std::string why;
    if (!isLowerCaseGuid(id)) return refuse(response, exchange, 400, "broadcast id is not lower-case GUID text");
    // An empty optional covers bad syntax and overflow alike, so both share one reason with a
    // value outside the allowed range.
    const auto streamId = parseDecimal<std::int32_t>(request.matches[2]);
    const auto sequence = parseDecimal<std::int32_t>(request.matches[3]);
    if (!streamId || *streamId <= 0) return refuse(response, exchange, 400, "stream id is not a positive integer");
    if (!sequence || *sequence < 0) return refuse(response, exchange, 400, "set number is not a non-negative integer");
    exchange.note("streamId", std::to_string(*streamId));
    exchange.note("sequence", std::to_string(*sequence));
    if (!hasOnlyParams(request, {"format", "duration"}, &why)) return refuse(response, exchange, 400, why);
    if (request.get_param_value("format") != "raw") return refuse(response, exchange, 400, "format is not \"raw\"");
    const auto duration = parseDecimal<std::int64_t>(request.get_param_value("duration"));
    if (!duration || *duration <= 0) return refuse(response, exchange, 400, "duration is not a positive integer");
    if (request.body.empty()) return refuse(response, exchange, 400, "segment without a body");
    if (request.body.size() > kMaxSegmentBody) return refuse(response, exchange, 413, "segment body too large");
    // Up to 64 MiB are parsed here, so this too is done before locking. On failure why describes
    // the flaw in the block.
    auto parsed = parseSegmentBlock(request.body, &why);
    if (!parsed) return refuse(response, exchange, 400, "malformed segment block: " + why);

    std::lock_guard lock(mutex_);
    const auto found = broadcasts_.find(id);
    if (found == broadcasts_.end()) return refuse(response, exchange, 404, "no broadcast " + id);
    // A reference into the map, good as long as the lock is held.
    Broadcast& broadcast = found->second;
    if (broadcast.stopped) return refuse(response, exchange, 409, "broadcast " + id + " has been stopped");
    const Stream* stream = broadcast.stream(*streamId);
    if (!stream)
        return refuse(response, exchange, 404, "broadcast " + id + " has no stream " + std::to_string(*streamId));
    // The block must carry video exactly when the level was announced with a video bitrate; a
    // mismatch in either direction is refused.
    if (parsed->hasVideo != (stream->videoBitrate > 0))
        return refuse(response, exchange, 400, "segment block's has-video flag contradicts the announced stream");
    // The level's audio bitrate is 0 exactly when its segmenter has no audio,
    // and then the block's channel count is 0 too.
    if ((parsed->channelCount != 0) != (stream->audioBitrate > 0))
        return refuse(response, exchange, 400, "segment block's channel count contradicts the announced stream");
    // Durations run at ten million units to the second. With a 3-second target the limit is 20 * 3
    // * 10,000,000 = 600,000,000, or 60 seconds, and that value itself still passes. The longest
    // target gives 720,000,000,000, which is why the product is computed in 64 bits.
    if (*duration > kSegmentDurationTargets * broadcast.segmentSeconds * 10'000'000LL)
        return refuse(response, exchange, 400, "duration " + std::to_string(*duration) + " is implausibly long");

    Segment incoming;
    incoming.streamId = *streamId;
    incoming.sequence = *sequence;
    incoming.duration = *duration;
    incoming.block = request.body;
    incoming.parsed = std::move(*parsed);
    // A segment sent again replaces the earlier one, so the earlier one's bytes are taken off
    // before the room is measured. With 1000 bytes stored, 300 of them from the earlier copy, 700
    // remain; a new copy of 400 then needs a limit of at least 1100.
    const auto earlier = broadcast.segments.find({*streamId, *sequence});
    const std::size_t replacedBytes = earlier == broadcast.segments.end() ? 0 : footprint(earlier->second);
    const std::size_t keptBytes = storedBytes_ - replacedBytes;
    // The first test guards the unsigned subtraction in the second: loadState does not apply the
    // limit, so the kept bytes can exceed it, and the difference would wrap to a huge number. A
    // refusal leaves the earlier segment and the total as they were.
    if (keptBytes > maxStoredBytes_ || footprint(incoming) > maxStoredBytes_ - keptBytes)
        return refuse(response, exchange, 507,
                      "no room for the segment: " + std::to_string(keptBytes) + " bytes of segments kept");
    // Taken from the earlier entry before the assignment below overwrites it.
    incoming.timesReceived = earlier == broadcast.segments.end() ? 1 : earlier->second.timesReceived + 1;
    // Must be computed before incoming is moved from, as its footprint is no longer meaningful
    // after that.
    storedBytes_ = keptBytes + footprint(incoming);
    Segment& stored = broadcast.segments[{*streamId, *sequence}];
    stored = std::move(incoming);
    // Read from the stored segment because incoming has been moved from.
    exchange.note("videoSamples", std::to_string(stored.parsed.videoSampleCount()));
    exchange.note("audioSamples", std::to_string(stored.parsed.audioSampleCount()));
    // Counts the copies replaced so far, so the third arrival of a segment notes 2.
    if (stored.timesReceived > 1) exchange.note("replaced", std::to_string(stored.timesReceived - 1));
    response.status = 200;
}

void BroadcastService::stop(const Request& request, Response& response, Exchange& exchange) {
    const std::string id = request.matches[1];
    exchange.note("broadcastId", id);
    std::string why;
    if (!isLowerCaseGuid(id)) return refuse(response, exchange, 400, "broadcast id is not lower-case GUID text");
    if (!hasOnlyParams(request, {}, &why)) return refuse(response, exchange, 400, why);

    std::lock_guard lock(mutex_);
    const auto found = broadcasts_.find(id);
    // The recorder sends its stop even when no start ever got through; a
    // server that never saw the broadcast has nothing to end.
    if (found == broadcasts_.end()) return refuse(response, exchange, 404, "no broadcast " + id);
    if (found->second.stopped) return refuse(response, exchange, 404, "broadcast " + id + " was already stopped");
    // Only marks the broadcast. Its segments stay in memory and in the byte total, later segments
    // get 409, and a new start with the same id gets 403.
    found->second.stopped = true;
    exchange.note("segments", std::to_string(found->second.segments.size()));
    response.status = 200;
}

// Returns a copy made under the lock, so the caller can read it while handlers go on changing the
// original. The copy includes every segment's block and can be large.
std::optional<BroadcastService::Broadcast> BroadcastService::broadcast(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto found = broadcasts_.find(id);
    if (found == broadcasts_.end()) return std::nullopt;
    return found->second;
}

QJsonObject BroadcastService::saveState() const {
    std::lock_guard lock(mutex_);
    QJsonArray broadcasts;
    for (const auto& [id, broadcast] : broadcasts_) {
        QJsonArray streams;
        for (const Stream& stream : broadcast.streams) streams.append(streamToJson(stream));
        QJsonArray segments;
        for (const auto& [key, segment] : broadcast.segments) {
            // The duration is 64-bit and is written as text, because a JSON number read as a
            // double is exact only up to 2 to the power of 53. The block is binary and goes out as
            // Base64. The parsed records are left out, since loadState gets them again from the
            // block.
            segments.append(QJsonObject{
                {"streamId", segment.streamId},
                {"sequence", segment.sequence},
                {"duration", QString::number(segment.duration)},
                {"timesReceived", segment.timesReceived},
                {"block", QString::fromLatin1(QByteArray::fromStdString(segment.block).toBase64())},
            });
        }
        broadcasts.append(QJsonObject{
            {"id", QString::fromStdString(id)},
            {"segmentSeconds", broadcast.segmentSeconds},
            {"stopped", broadcast.stopped},
            {"streams", streams},
            {"segments", segments},
        });
    }
    return {{"broadcasts", broadcasts}};
}

// State written by saveState. Anything that does not read back as it was
// written is skipped with a log line rather than trusted.
void BroadcastService::loadState(const QJsonObject& state) {
    // Built up aside, so requests see either the old state or the complete new one, and the lock
    // is not held while blocks are parsed.
    std::map<std::string, Broadcast> loaded;
    std::size_t storedBytes = 0;
    for (const QJsonValue& entry : state.value("broadcasts").toArray()) {
        const QJsonObject object = entry.toObject();
        Broadcast broadcast;
        broadcast.id = object.value("id").toString().toStdString();
        broadcast.segmentSeconds = object.value("segmentSeconds").toInt();
        broadcast.stopped = object.value("stopped").toBool();
        std::string why;
        // toInt gives 0 for a missing or non-numeric member, so such a segment length fails this
        // test as well.
        bool usable = isLowerCaseGuid(broadcast.id) && broadcast.segmentSeconds >= kShortestSegmentSeconds;
        for (const QJsonValue& value : object.value("streams").toArray()) {
            auto stream = parseStream(value, &why);
            // One bad stream or segment makes the whole broadcast unusable. The loops still run
            // on, but the result is dropped at the end.
            usable = usable && stream;
            if (stream) broadcast.streams.push_back(*stream);
        }
        for (const QJsonValue& value : object.value("segments").toArray()) {
            const QJsonObject saved = value.toObject();
            Segment segment;
            segment.streamId = saved.value("streamId").toInt();
            segment.sequence = saved.value("sequence").toInt();
            segment.duration = saved.value("duration").toString().toLongLong();
            segment.timesReceived = saved.value("timesReceived").toInt();
            segment.block = QByteArray::fromBase64(saved.value("block").toString().toLatin1()).toStdString();
            auto parsed = parseSegmentBlock(segment.block, &why);
            // The streams have to be read before the segments for this lookup to find them; a
            // segment of an unannounced stream makes the broadcast unusable.
            usable = usable && parsed && broadcast.stream(segment.streamId);
            // Keeps the empty optional from being dereferenced below; usable is already false by
            // now.
            if (!parsed) continue;
            segment.parsed = std::move(*parsed);
            broadcast.segments[{segment.streamId, segment.sequence}] = std::move(segment);
        }
        if (!usable || broadcast.streams.empty()) {
            BRVLog("broadcast: skipped a saved broadcast that does not read back (%s)", why.c_str());
            continue;
        }
        // Summed after the usability check, so a skipped broadcast adds nothing, and before the
        // move below empties the segments.
        for (const auto& [key, segment] : broadcast.segments) storedBytes += footprint(segment);
        loaded[broadcast.id] = std::move(broadcast);
    }
    // Map and total are replaced under one lock, because the segment handler subtracts from the
    // total what it finds in the map. Anything held before the load is discarded.
    std::lock_guard lock(mutex_);
    broadcasts_ = std::move(loaded);
    storedBytes_ = storedBytes;
}

// Takes nothing from the context and leaves both limits at the constructor's defaults.
std::unique_ptr<Service> makeBroadcastService(ServiceContext&) { return std::make_unique<BroadcastService>(); }

}  // namespace devserver
