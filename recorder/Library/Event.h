/*
 * Describes an event as an optional slide number and an optional time, both kept in the Entity
 * value map, plus a link to its stream.
 */
#pragma once

#include <optional>
#include <vector>

#include "recorder/Library/Entity.h"

namespace recorder {

class Stream;

// One slide change of a presentation stream.
class Event final : public Entity {
public:
    static constexpr const char* kEntityName = "Event";
    static const std::vector<AttributeDescription>& attributes();

    static Event* insertInManagedObjectContext(RecordingStore& store);

    const char* entityName() const override { return kEntityName; }

    // The key must match the name listed in attributes(), here and in the accessors below.
    std::optional<int32_t> slideNumber() const { return int32Value("slideNumber"); }
    void setSlideNumber(std::optional<int32_t> v) { setInt32Value("slideNumber", v); }
    std::optional<Date> timeStamp() const { return dateValue("timeStamp"); }
    void setTimeStamp(std::optional<Date> v) { setDateValue("timeStamp", v); }

    Stream* stream() const { return stream_; }

private:
    friend class RecordingStore;
    friend class Stream;
    explicit Event(RecordingStore* store);

    // Set by the friends above, as there is no public setter; null until then.
    Stream* stream_ = nullptr;
};

}  // namespace recorder
