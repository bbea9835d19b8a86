#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QDBusConnection>

#include "recorder/App/BRVConsentState.h"
#include "recorder/App/MediaConsent.h"

class QDBusServiceWatcher;

namespace brv {
class Clock;
class UserDefaults;
}  // namespace brv

namespace brv::consent {
class ConsentProbes;
}

namespace brv::dispatch {
class SerialQueue;
}

namespace brivaro::app {

class AlertPresenter;
class AutomationConsentQuery;

// What recording needs the user to allow (the microphone, the cameras, the
// screen, and driving the presentation programs), what the system says of
// each, and the nags that tell the user where to change it. Main queue only;
// the probes, which wait on the system, run on a queue of their own.
class PrivacyConsentController final : public MediaConsent {
public:
    static constexpr const char* kKeynoteBundleIdentifier = "com.apple.iWork.Keynote";
    static constexpr const char* kPowerPointBundleIdentifier = "com.microsoft.PowerPoint";

    enum class PrivacyPane { Microphone, Camera, ScreenRecording, Automation };
    using PaneOpener = std::function<void(PrivacyPane)>;

    struct Collaborators {
        brv::Clock& clock;
        brv::UserDefaults& settings;
        AlertPresenter& alerts;
        std::shared_ptr<brv::consent::ConsentProbes> probes;
        // The bus the presentation programs answer on, and the name each one
        // owns there, by its bundle identifier.
        QDBusConnection bus;
        std::map<std::string, std::string> programBusNames;
        // What a nag's first button opens.
        PaneOpener openPane;
    };

    // Asks the system for the microphone, camera and screen states at once
    // (they read 0 until it answers) and watches for the programs to start.
    explicit PrivacyConsentController(Collaborators collaborators);
    ~PrivacyConsentController() override;
    PrivacyConsentController(const PrivacyConsentController&) = delete;
    PrivacyConsentController& operator=(const PrivacyConsentController&) = delete;

    // The desktop's privacy settings when a known settings program is
    // installed; otherwise a log line that there is nothing to open.
    static PaneOpener systemPaneOpener();

    // --- MediaConsent
    void requestMediaConsentNagIfDenied(bool nag, std::function<void(bool fullConsent)> completion) override;
    void pretestScreenAccess() override;

    BRVConsentState microphoneConsentState() const { return microphoneConsentState_; }
    BRVConsentState cameraConsentState() const { return cameraConsentState_; }
    BRVConsentState screenRecordingConsentState() const { return screenRecordingConsentState_; }
    bool hasMicrophoneConsent() const { return microphoneConsentState_ == kBRVConsentGranted; }
    bool hasCameraConsent() const { return cameraConsentState_ == kBRVConsentGranted; }
    bool hasScreenRecordingConsent() const { return screenRecordingConsentState_ == kBRVConsentGranted; }
    bool hasFullMediaConsent() const {
        return hasMicrophoneConsent() && hasCameraConsent() && hasScreenRecordingConsent();
    }
    bool mediaConsentStatusKnown() const {
        return microphoneConsentState_ != kBRVConsentNotDetermined && cameraConsentState_ != kBRVConsentNotDetermined;
    }

    // Each nag shows only while its state is 2; `done` runs, posted, once it
    // is answered (or at once when none shows).
    void nagForMicrophoneConsentIfNeeded(std::function<void()> done = {});
    void nagForCameraConsentIfNeeded(std::function<void()> done = {});
    void nagForScreenRecordingConsentIfNeeded(std::function<void()> done = {});
    // Always shown.
    void nagForKeynoteConsent();
    void nagForPowerPointConsent();

    // The consent to drive the program, asked anew each time; `completion`
    // runs on the main queue within five seconds on the clock.
    void automationConsentForKeynote(std::function<void(BRVConsentState)> completion);
    void automationConsentForPowerPoint(std::function<void(BRVConsentState)> completion);
    void automationConsentForBundleIdentifier(const std::string& bundleIdentifier,
                                              std::function<void(BRVConsentState)> completion);

    void launchPrivacyAndSecurityPreferencesMicrophoneSubPane();
    void launchPrivacyAndSecurityPreferencesCameraSubPane();
    void launchPrivacyAndSecurityPreferencesScreenRecordingSubPane();
    void launchPrivacyAndSecurityPreferencesAutomationSubPane();

    // Whether the screen looks recordable: at least half the listed windows
    // carry a name. Waits on the X server: call it off the main queue.
    static bool testScreenRecordingConsent(bool skip, brv::consent::ConsentProbes& probes);

    // A presentation program came onto the bus.
    void applicationLaunched(const std::string& bundleIdentifier);

private:
    void showNag(const std::string& title, const std::string& message, PrivacyPane pane, std::function<void()> done);
    void nagIfDenied(BRVConsentState state, const std::string& title, const std::string& message, PrivacyPane pane,
                     std::function<void()> done);
    void watchForProgramLaunches();
    void programOwnerChanged(const std::string& busName, const std::string& owner);
    // Runs `work` on the probe queue and `reply` with its result on the main queue.
    template <class Work, class Reply>
    void probe(Work work, Reply reply);

    brv::Clock& clock_;
    brv::UserDefaults& settings_;
    AlertPresenter& alerts_;
    std::shared_ptr<brv::consent::ConsentProbes> probes_;
    QDBusConnection bus_;
    std::map<std::string, std::string> programBusNames_;
    PaneOpener openPane_;

    BRVConsentState microphoneConsentState_ = kBRVConsentNotDetermined;
    BRVConsentState cameraConsentState_ = kBRVConsentNotDetermined;
    BRVConsentState screenRecordingConsentState_ = kBRVConsentNotDetermined;

    std::unique_ptr<AutomationConsentQuery> automation_;
    std::unique_ptr<QDBusServiceWatcher> launchWatcher_;
    // The unique bus name that owns each program's name now.
    std::map<std::string, std::string> programOwners_;
    std::shared_ptr<brv::dispatch::SerialQueue> probeQueue_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace brivaro::app
