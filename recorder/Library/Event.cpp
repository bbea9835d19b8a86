/*
 * Lists the stored attributes of Event records and creates new records, handing each to its store
 * and returning a plain pointer to it.
 */
#include "recorder/Library/Event.h"

#include "recorder/Library/RecordingStore.h"

namespace recorder {

const std::vector<AttributeDescription>& Event::attributes() {
    static const std::vector<AttributeDescription> list{{"slideNumber", AttributeKind::Integer32},
                                                        {"timeStamp", AttributeKind::Date}};
    return list;
}

Event::Event(RecordingStore* store) : Entity(store) {}

Event* Event::insertInManagedObjectContext(RecordingStore& store) {
    assertOnMainThread("Event::insertInManagedObjectContext must be called on the main thread");
    Event* event = store.adopt(std::unique_ptr<Event>(new Event(&store)));
    // No setter has run yet, so the new event is marked here and not by its first attribute.
    event->markChanged();
    return event;
}

}  // namespace recorder
