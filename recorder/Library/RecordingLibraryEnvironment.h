#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Groundwork/BRVDictionaryAdditions.h"

namespace brv {
class UserDefaults;
}

namespace recorder {

class Recording;

// What the recording library needs of the rest of the application: the
// settings, the sign-in coordinator, the machine description and the hand-over
// of a recording to the upload flow. The application shell implements it; the
// library never reaches those objects any other way.
class RecordingLibraryEnvironment {
public:
    virtual ~RecordingLibraryEnvironment() = default;

    // The application's user defaults ("Server", "AutoUpload", "RecordingFolder").
    virtual brv::UserDefaults& settings() = 0;

    // The sign-in coordinator's loggedIn, and the signed-in sign-in result's
    // data receiver endpoint (nothing when signed out or when it has none).
    virtual bool isLoggedIn() const = 0;
    virtual std::optional<std::string> dataReceiverEndpoint() const = 0;
    // Called on the main thread after every change of loggedIn.
    virtual int addLoggedInObserver(std::function<void()> observer) = 0;
    virtual void removeLoggedInObserver(int token) = 0;

    // The recordings window prepares the recording for upload and then hands
    // it to the current upload client without completion or failure blocks.
    virtual void prepareAndUploadRecording(Recording& recording) = 0;

    // The client description of a fresh machine description, in its own order.
    virtual groundwork::BRVOrderedDictionary clientInfo() const = 0;
};

}  // namespace recorder
