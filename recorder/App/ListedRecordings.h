#pragma once

#include <vector>

namespace recorder {
class Recording;
class RecordingStore;
}  // namespace recorder

namespace brivaro::app {

// The recordings as Manage Recordings lists them: every recording of the
// store, newest StartTime first; those without a start time last, and equal
// times in the order they were made. Main queue, like the store.
std::vector<recorder::Recording*> listedRecordings(const recorder::RecordingStore& store);

}  // namespace brivaro::app
