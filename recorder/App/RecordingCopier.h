#pragma once

#include "base/Error.h"

namespace brv {
class UserDefaults;
}

namespace recorder {
class Recording;
class RecordingStore;
}  // namespace recorder

namespace brivaro::app {

// Makes an offline copy of a recording, with copies of its files, ready to be
// bound to a session and uploaded.
class RecordingCopier {
public:
    // The copy, saved; nullptr with *error when a file could not be copied:
    // then nothing of the copy is left, neither its record nor its folder.
    static recorder::Recording* copyRecording(recorder::Recording& source, recorder::RecordingStore& store,
                                              brv::UserDefaults& settings, brv::Error* error);
};

}  // namespace brivaro::app
