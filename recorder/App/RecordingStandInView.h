#pragma once

#include <string>

namespace brivaro::app {

// What the recording window's stand-in shows: the folder the next recording goes to.
class RecordingStandInView {
public:
    virtual ~RecordingStandInView() = default;
    // Empty: no folder chosen yet.
    virtual void showFolder(const std::string& name) = 0;
};

}  // namespace brivaro::app
