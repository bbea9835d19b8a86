// The live broadcast receiver under "/Brivaro/Services/BroadcastUpload.svc/":
// a start PUT announces a broadcast and its levels, segment PUTs carry one raw
// sample block per level and set number, and a DELETE ends the broadcast.
#pragma once

#include "devserver/Service.h"
#include "devserver/broadcast/SegmentBlock.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devserver {

class BroadcastService : public Service {
public:
    // One level as the start request announced it.
    struct Stream {
        std::int32_t id = 0;
        std::int32_t audioBitrate = 0;
        std::int32_t videoBitrate = 0;
        std::int32_t videoWidth = 0;
        std::int32_t videoHeight = 0;
        std::int32_t h264Profile = 0;
        std::int32_t h264Level = 0;
    };

    struct Segment {
        std::int32_t streamId = 0;
        std::int32_t sequence = 0;
        std::int64_t duration = 0;  // from the request's query, 100-ns ticks
        std::string block;          // the body exactly as received
        SegmentBlock parsed;
        // A client retries a segment whose reply it lost; the PUT replaces the
        // earlier copy and the count shows that it happened.
        int timesReceived = 0;
    };

    struct Broadcast {
        std::string id;  // lower-case GUID text
        std::int32_t segmentSeconds = 0;
        std::vector<Stream> streams;
        bool stopped = false;
        std::map<std::pair<std::int32_t, std::int32_t>, Segment> segments;  // by (stream id, sequence)

        const Stream* stream(std::int32_t streamId) const;
    };

    // Segments are kept in memory until the server ends, so what a broadcast
    // may leave behind is bounded: past `maxStoredBytes` of segment data, or
    // past `maxBroadcasts` broadcasts, new ones are refused with 507.
    static constexpr std::size_t kDefaultMaxStoredBytes = 256 * 1024 * 1024;
    static constexpr std::size_t kDefaultMaxBroadcasts = 256;

    explicit BroadcastService(std::size_t maxStoredBytes = kDefaultMaxStoredBytes,
                              std::size_t maxBroadcasts = kDefaultMaxBroadcasts);

    void registerRoutes(Router& router) override;
    QJsonObject saveState() const override;
    void loadState(const QJsonObject& state) override;

    // A copy of what was received for one broadcast, for tests and tools.
    std::optional<Broadcast> broadcast(const std::string& id) const;

private:
    void start(const Request& request, Response& response, Exchange& exchange);
    void segment(const Request& request, Response& response, Exchange& exchange);
    void stop(const Request& request, Response& response, Exchange& exchange);

    const std::size_t maxStoredBytes_;
    const std::size_t maxBroadcasts_;
    mutable std::mutex mutex_;
    std::map<std::string, Broadcast> broadcasts_;
    std::size_t storedBytes_ = 0;  // footprint of every kept segment
};

}  // namespace devserver
