#include "recorder/App/ListedRecordings.h"

#include <algorithm>

#include "recorder/Library/Recording.h"
#include "recorder/Library/RecordingStore.h"

namespace brivaro::app {

std::vector<recorder::Recording*> listedRecordings(const recorder::RecordingStore& store) {
    std::vector<recorder::Recording*> recordings = store.recordings();
    std::stable_sort(recordings.begin(), recordings.end(),
                     [](const recorder::Recording* a, const recorder::Recording* b) {
                         // An absent time compares lowest, so it sorts after every real one.
                         return a->StartTime() > b->StartTime();
                     });
    return recordings;
}

}  // namespace brivaro::app
