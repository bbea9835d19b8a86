#pragma once

#include <string>

namespace groundwork {

class BRVFileEventsHelper;

// Receives the directories in which something changed, on the thread that
// started the helper.
class BRVFileEventsHelperDelegate {
public:
    virtual ~BRVFileEventsHelperDelegate() = default;
    virtual void fileEventsHelper(BRVFileEventsHelper* helper, const std::string& updateForPath) = 0;
};

}  // namespace groundwork
