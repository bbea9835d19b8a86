#pragma once

#include <optional>
#include <string>
#include <vector>

#include "recorder/Library/Entity.h"
#include "xml/XMLElement.h"

namespace recorder {

class Recording;

// One kept span of a recording between pauses, in seconds from its start.
class Segment final : public Entity {
public:
    static constexpr const char* kEntityName = "Segment";
    static const std::vector<AttributeDescription>& attributes();

    static Segment* insertInManagedObjectContext(RecordingStore& store);

    const char* entityName() const override { return kEntityName; }

    std::optional<double> Start() const { return doubleValue("Start"); }
    void setStart(std::optional<double> v) { setDoubleValue("Start", v); }
    std::optional<double> End() const { return doubleValue("End"); }
    void setEnd(std::optional<double> v) { setDoubleValue("End", v); }
    std::optional<std::string> StreamPublicID() const { return stringValue("StreamPublicID"); }
    void setStreamPublicID(const std::optional<std::string>& v) { setStringValue("StreamPublicID", v); }

    Recording* recording() const { return recording_; }

    // A new segment in the same store with the same span and a new UUID as
    // StreamPublicID.
    Segment* clone() const;

    brv::xml::XMLElement getXMLNode() const;

private:
    friend class RecordingStore;
    friend class Recording;
    explicit Segment(RecordingStore* store);

    Recording* recording_ = nullptr;
};

}  // namespace recorder
