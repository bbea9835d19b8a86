/*
 * Makes a span with a Start, an End and a stream id into a stored record, and covers its columns,
 * creation, copying and manifest element.
 */
#include "recorder/Library/Segment.h"

#include "Groundwork/BRVStringAdditions.h"
#include "recorder/Library/ManifestText.h"
#include "recorder/Library/RecordingStore.h"

namespace recorder {

const std::vector<AttributeDescription>& Segment::attributes() {
    static const std::vector<AttributeDescription> list{
        {"Start", AttributeKind::Double}, {"End", AttributeKind::Double}, {"StreamPublicID", AttributeKind::String}};
    return list;
}

Segment::Segment(RecordingStore* store) : Entity(store) {}

Segment* Segment::insertInManagedObjectContext(RecordingStore& store) {
    assertOnMainThread("Segment::insertInManagedObjectContext must be called on the main thread");
    Segment* segment = store.adopt(std::unique_ptr<Segment>(new Segment(&store)));
    // Queues the new record, so the next save inserts it even if no attribute is ever set.
    segment->markChanged();
    return segment;
}

// The copy lives in the same store and takes the span, but gets a fresh stream id. It is not
// linked to the original's recording; that is left to the caller.
Segment* Segment::clone() const {
    Segment* copy = insertInManagedObjectContext(*store());
    copy->setStart(Start());
    copy->setEnd(End());
    copy->setStreamPublicID(groundwork::stringWithUUID());
    return copy;
}

brv::xml::XMLElement Segment::getXMLNode() const {
    auto element = *brv::xml::XMLElement::create("Segment");
    element.addChild("Start", decimalText(Start()));
    element.addChild("End", decimalText(End()));
    // The server takes the spans of the whole recording; the segment's own
    // stream id is never sent.
    element.addChild("StreamPublicID", std::string("00000000-0000-0000-0000-000000000000"));
    return element;
}

}  // namespace recorder
