#pragma once

// Ends the recordings that a crash left in the recording state, and offers to
// record again into the newest one's session once somebody signs in to the
// site it was made on.
//
// Requests run one after the other in the order they were made: a pass asked
// for at launch ends before any offer asked for later reads what it found.
// Entity work and saves happen on the main queue; the manifest files and the
// GetWriteableSession call run on the controller's own serial queue. Steps
// hand over to each other as posted tasks, so the main queue never waits for
// that queue, nor that queue for the main queue.

#include <QLocale>
#include <QTimeZone>

#include <memory>

namespace brivaro::app {

struct AppContext;

class RecoveryController {
public:
    struct Options {
        // The user's: the offer shows the start time as a time of day in this
        // locale's words and this zone.
        QLocale locale;
        QTimeZone timeZone = QTimeZone::systemTimeZone();
    };

    // The context with everything it holds, its shell and recording window
    // included, must outlive the controller.
    explicit RecoveryController(AppContext& context);
    RecoveryController(AppContext& context, Options options);
    // Waits for a manifest write or server call under way.
    ~RecoveryController();
    RecoveryController(const RecoveryController&) = delete;
    RecoveryController& operator=(const RecoveryController&) = delete;

    // Every recording in state 2 gets its manifest, loses its level files'
    // upload entries and leaves the recording state: 3 and the readiness
    // check, or 9 with the reason when its manifest cannot be written. The
    // newest is remembered for the offer. Returns at once.
    void recoverIncompleteRecordings();
    // Asks, once, whether to record again into the remembered recording's
    // session, when the signed-in site is the one it was made on. Returns at once.
    void restartIncompleteRecordingOnLogin();

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace brivaro::app
