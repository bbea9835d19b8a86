/*
 * Tracks whether recording may use the microphone, cameras and screen, and warns the user when it
 * may not or when a presentation program can't be driven. Blocking checks go through probe(),
 * which works on the probe queue and brings the result back to the main queue, where the stored
 * states change. The constructor fills all three states and starts a D-Bus watch; later media
 * requests refresh the microphone and camera and can chain the nags one after another. A program's
 * new bus owner leads to an automation query and, without consent, a nag. Replies to probes and
 * alerts check alive_, so they do nothing once the controller has gone.
 */
#include "recorder/App/PrivacyConsentController.h"

#include <QDBusServiceWatcher>
#include <QProcess>
#include <QStandardPaths>

#include <utility>

#include "Groundwork/BRVLocalized.h"
#include "Groundwork/BRVLog.h"
#include "base/Bundle.h"
#include "consent/ConsentProbes.h"
#include "dispatch/Dispatch.h"
#include "recorder/App/AlertPresenter.h"
#include "recorder/App/AutomationConsentQuery.h"
#include "recorder/App/InputSettingsKeys.h"
#include "settings/UserDefaults.h"

namespace brivaro::app {

namespace {

// A nag's title and message.
struct Nag {
    std::string title;
    std::string message;
};

// Looked up once.
struct NagTexts {
    std::string changeButton;
    // Only keynote and powerPoint carry the extra paragraph asking for a restart.
    Nag microphone, camera, screenRecording, keynote, powerPoint;
};

// The texts are built on the first call and live until the program ends, so the references handed
// to the nag methods stay valid.
const NagTexts& nagTexts() {
    static const NagTexts texts = [] {
        const brv::Bundle& bundle = brv::Bundle::main();
        auto text = [&](const char* key) { return bundle.localizedString(key); };
        const std::string restart = "\n\n" + text("Please change the setting and then restart Brivaro.");
        // The fields are filled by position, so this list must keep the order in which NagTexts
        // declares them; swapping two nags here would still compile and show the wrong text.
        return NagTexts{
            text("Change Security & Privacy Preferences"),
            {text("Brivaro needs access to the microphone"),
             text("Brivaro can’t make recordings unless you grant permission for access to your microphone.")},
            {text("Brivaro needs access to the camera"),
             text("Brivaro can’t make recordings unless you grant permission for access to your camera. We need this "
                  "for either or both of screen capture and webcam capture.")},
            {text("Brivaro needs the permission of the screen recording"),
             text("Brivaro can’t make recordings unless you grant permission for screen recording. We need this for "
                  "the screen capture.")},
            {text("Brivaro needs access to Keynote"),
             text("Brivaro can’t record with these settings unless you grant permission for Automation control of "
                  "Keynote.") +
                 restart},
            {text("Brivaro needs access to PowerPoint"),
             text("Brivaro can’t record with these settings unless you grant permission for Automation control of "
                  "PowerPoint.") +
                 restart},
        };
    }();
    return texts;
}

// Any access other than Granted becomes denied, so a state that a probe has filled in doesn't go
// back to not determined.
BRVConsentState stateFor(brv::consent::Access access) {
    return access == brv::consent::Access::Granted ? kBRVConsentGranted : kBRVConsentDenied;
}

const char* paneName(PrivacyConsentController::PrivacyPane pane) {
    switch (pane) {
    case PrivacyConsentController::PrivacyPane::Microphone: return "microphone";
    case PrivacyConsentController::PrivacyPane::Camera: return "camera";
    case PrivacyConsentController::PrivacyPane::ScreenRecording: return "screen recording";
    case PrivacyConsentController::PrivacyPane::Automation: return "automation";
    }
    // Reached only by a value outside the enum; without a default case, the compiler can warn when
    // a new pane lacks a name.
    return "privacy";
}

// Carries the three results from the probe queue to the main queue together, so the fields change
// in one step there and aren't written from the probe queue.
struct InitialStates {
    BRVConsentState microphone;
    BRVConsentState camera;
    BRVConsentState screenRecording;
};

}  // namespace

// automation_ is built from clock_ and bus_, which works because the header declares both before
// it; members are initialised in declaration order, whatever the order of this list.
PrivacyConsentController::PrivacyConsentController(Collaborators collaborators)
    : clock_(collaborators.clock),
      settings_(collaborators.settings),
      alerts_(collaborators.alerts),
      probes_(std::move(collaborators.probes)),
      bus_(std::move(collaborators.bus)),
      programBusNames_(std::move(collaborators.programBusNames)),
      openPane_(std::move(collaborators.openPane)),
      automation_(std::make_unique<AutomationConsentQuery>(clock_, bus_)),
      probeQueue_(std::make_shared<brv::dispatch::SerialQueue>("privacy consent probes")) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    // The screen is looked at once: its state holds while the application runs.
    const bool skipScreenTest = settings_.boolForKey(inputkeys::kSkipTestScreenRecordingConsent);
    // The work captures a copy of the probes pointer and the setting already read, not the
    // controller, so it can finish after the controller is destroyed. The reply does use the
    // controller and relies on probe() to drop it in that case.
    probe(
        [probes = probes_, skipScreenTest] {
            const BRVConsentState microphone = stateFor(probes->microphoneAccess());
            const BRVConsentState camera = stateFor(probes->cameraAccess());
            const bool screen = testScreenRecordingConsent(skipScreenTest, *probes);
            return InitialStates{microphone, camera, screen ? kBRVConsentGranted : kBRVConsentDenied};
        },
        [this](InitialStates states) {
            microphoneConsentState_ = states.microphone;
            cameraConsentState_ = states.camera;
            screenRecordingConsentState_ = states.screenRecording;
        });
    watchForProgramLaunches();
}

// Defined here, where AutomationConsentQuery and QDBusServiceWatcher are complete types, as their
// unique_ptr members need. alive_ is declared last and so destroyed first: the weak pointers held
// by pending callbacks expire before the other members go.
PrivacyConsentController::~PrivacyConsentController() = default;

// Work that has been queued still runs if the controller goes; only its reply is dropped. The
// check sits inside the main queue block because the controller lives on that queue, so it can't
// disappear between the check and the reply. Testing on the probe queue would leave that gap.
template <class Work, class Reply>
void PrivacyConsentController::probe(Work work, Reply reply) {
    probeQueue_->async(
        [work = std::move(work), reply = std::move(reply), alive = std::weak_ptr<int>(alive_)]() mutable {
            auto result = work();
            brv::dispatch::mainQueue().async(
                [reply = std::move(reply), result = std::move(result), alive = std::move(alive)]() mutable {
                    if (alive.lock()) reply(std::move(result));
                });
        });
}

// The completion gets all three states combined, but only the microphone and camera are asked
// again; the screen state is the stored one. If the controller goes before the probe or a nag is
// answered, the completion doesn't run.
void PrivacyConsentController::requestMediaConsentNagIfDenied(bool nag,
                                                              std::function<void(bool fullConsent)> completion) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    // The microphone first, then the camera, as the system would ask the user.
    probe(
        [probes = probes_] { return std::make_pair(probes->microphoneAccess(), probes->cameraAccess()); },
        [this, nag, completion = std::move(completion)](std::pair<brv::consent::Access, brv::consent::Access> access) {
            microphoneConsentState_ = stateFor(access.first);
            cameraConsentState_ = stateFor(access.second);
            // The states are read when the report runs, and answering a nag doesn't change them.
            // With the microphone granted, the camera denied and nag true, only the camera nag can
            // show before the screen step, and the completion then gets false even if the user
            // opened the settings.
            auto report = [this, completion] { completion(hasFullMediaConsent()); };
            if (!nag) {
                report();
                return;
            }
            // One nag at a time, in this order, and the answer after the last.
            nagForMicrophoneConsentIfNeeded([this, report] {
                nagForCameraConsentIfNeeded([this, report] { nagForScreenRecordingConsentIfNeeded(report); });
            });
        });
}

// The result is only logged; screenRecordingConsentState_ stays as it was.
void PrivacyConsentController::pretestScreenAccess() {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    // Nothing registers an application for screen capture here; opening the
    // display once shows early in the log when it cannot be had.
    probe([probes = probes_] { return probes->screenAccess(); },
          [](brv::consent::Access access) {
              groundwork::BRVLog("%s: the X display %s", "pretestScreenAccess",
                                 access == brv::consent::Access::Granted ? "opens" : "cannot be opened");
          });
}

bool PrivacyConsentController::testScreenRecordingConsent(bool skip, brv::consent::ConsentProbes& probes) {
    // Skipping counts as consent and returns before the window list is asked for, so it gives true
    // even where there is no display.
    if (skip) return true;
    const std::optional<brv::consent::WindowCount> windows = probes.onScreenWindows();
    // No display: nothing on it can be recorded.
    if (!windows) {
        groundwork::BRVLog("%s: no X display, result = 0", "testScreenRecordingConsent");
        return false;
    }
    // Integer division rounds the half down: of 7 windows, 7 / 2 = 3 named ones are enough, while
    // 2 are not. An empty list passes as 0 >= 0, and so does a single window without a name.
    const bool result = windows->named >= windows->total / 2;
    groundwork::BRVLog("%s with name = %lu, total = %lu, result = %hhd", "testScreenRecordingConsent", windows->named,
                       windows->total, static_cast<signed char>(result));
    return result;
}

// Shows the warning whatever the stored state is; callers that depend on a state check it first.
// An empty `done` is allowed.
void PrivacyConsentController::showNag(const std::string& title, const std::string& message, PrivacyPane pane,
                                       std::function<void()> done) {
    AppAlert alert;
    alert.style = AppAlert::Style::Warning;
    alert.presentation = AppAlert::Presentation::Modal;
    alert.title = title;
    alert.informativeText = message;
    // The order matters: the answer is an index into this list, and the callback takes 0 as the
    // button that opens the settings.
    alert.buttons = {nagTexts().changeButton, groundwork::BRVLocalizedCancelButtonTitle.str()};
    alerts_.runAlert(alert,
                     [this, pane, done = std::move(done), alive = std::weak_ptr<int>(alive_)](std::size_t button) {
                         if (!alive.lock()) return;
                         if (button == 0) openPane_(pane);
                         // Runs after either button, so cancelling one nag still moves a chain on
                         // to the next.
                         if (done) done();
                     });
}

// Only a denied state shows a nag; one not yet determined is passed over like a granted one. In
// that case `done` is posted instead of called, so it can't run before the caller has returned,
// and it is dropped if the controller goes first, since a chained `done` uses the controller.
void PrivacyConsentController::nagIfDenied(BRVConsentState state, const std::string& title, const std::string& message,
                                           PrivacyPane pane, std::function<void()> done) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    if (state == kBRVConsentDenied) {
        showNag(title, message, pane, std::move(done));
    } else if (done) {
        brv::dispatch::mainQueue().async([done = std::move(done), alive = std::weak_ptr<int>(alive_)] {
            if (alive.lock()) done();
        });
    }
}

// Goes by the stored state without probing, so before the first probe answers it shows nothing and
// just posts `done`.
void PrivacyConsentController::nagForMicrophoneConsentIfNeeded(std::function<void()> done) {
    nagIfDenied(microphoneConsentState_, nagTexts().microphone.title, nagTexts().microphone.message,
                PrivacyPane::Microphone, std::move(done));
}

void PrivacyConsentController::nagForCameraConsentIfNeeded(std::function<void()> done) {
    nagIfDenied(cameraConsentState_, nagTexts().camera.title, nagTexts().camera.message, PrivacyPane::Camera,
                std::move(done));
}

// The screen state is set once, by the constructor's probe, so after a denial this nag shows at
// each call for as long as the controller lives.
void PrivacyConsentController::nagForScreenRecordingConsentIfNeeded(std::function<void()> done) {
    nagIfDenied(screenRecordingConsentState_, nagTexts().screenRecording.title, nagTexts().screenRecording.message,
                PrivacyPane::ScreenRecording, std::move(done));
}

// Reads no stored consent: automation states aren't kept, and the caller decides from a fresh
// answer.
void PrivacyConsentController::nagForKeynoteConsent() {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    showNag(nagTexts().keynote.title, nagTexts().keynote.message, PrivacyPane::Automation, {});
}

void PrivacyConsentController::nagForPowerPointConsent() {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    showNag(nagTexts().powerPoint.title, nagTexts().powerPoint.message, PrivacyPane::Automation, {});
}

void PrivacyConsentController::automationConsentForKeynote(std::function<void(BRVConsentState)> completion) {
    automationConsentForBundleIdentifier(kKeynoteBundleIdentifier, std::move(completion));
}

void PrivacyConsentController::automationConsentForPowerPoint(std::function<void(BRVConsentState)> completion) {
    automationConsentForBundleIdentifier(kPowerPointBundleIdentifier, std::move(completion));
}

// `completion` must not be empty, as it is called without a check. Known and unknown programs both
// pass their status through consentForStatus, so the mapping to a consent state lies in one place.
void PrivacyConsentController::automationConsentForBundleIdentifier(const std::string& bundleIdentifier,
                                                                    std::function<void(BRVConsentState)> completion) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    auto known = programBusNames_.find(bundleIdentifier);
    if (known == programBusNames_.end()) {
        // No bus name to ask: not a program we drive.
        brv::dispatch::mainQueue().async([bundleIdentifier, completion = std::move(completion)] {
            completion(AutomationConsentQuery::consentForStatus(bundleIdentifier, -1));
        });
        return;
    }
    automation_->determinePermissionToAutomateTarget(
        bundleIdentifier, known->second, [bundleIdentifier, completion = std::move(completion)](int32_t status) {
            completion(AutomationConsentQuery::consentForStatus(bundleIdentifier, status));
        });
}

// Opens the pane directly, without a nag or a look at the state; openPane_ must have been
// supplied.
void PrivacyConsentController::launchPrivacyAndSecurityPreferencesMicrophoneSubPane() {
    openPane_(PrivacyPane::Microphone);
}

void PrivacyConsentController::launchPrivacyAndSecurityPreferencesCameraSubPane() { openPane_(PrivacyPane::Camera); }

void PrivacyConsentController::launchPrivacyAndSecurityPreferencesScreenRecordingSubPane() {
    openPane_(PrivacyPane::ScreenRecording);
}

void PrivacyConsentController::launchPrivacyAndSecurityPreferencesAutomationSubPane() {
    openPane_(PrivacyPane::Automation);
}

// A program taking its name on the bus is a program starting.
void PrivacyConsentController::watchForProgramLaunches() {
    QStringList names;
    for (const auto& [bundle, busName] : programBusNames_) {
        // Two bundle identifiers may share one bus name; it is watched once, and
        // programOwnerChanged finds every identifier that goes with it.
        if (!names.contains(QString::fromStdString(busName))) names << QString::fromStdString(busName);
    }
    launchWatcher_ = std::make_unique<QDBusServiceWatcher>();
    launchWatcher_->setConnection(bus_);
    // This mode reports a name being taken, released or handed over. It reports changes only, so a
    // program already on the bus when the watch begins isn't noticed until its owner changes.
    launchWatcher_->setWatchMode(QDBusServiceWatcher::WatchForOwnerChange);
    launchWatcher_->setWatchedServices(names);
    // The watcher is also the context object, so the connection ends with it; as the controller
    // owns the watcher, the captured pointer isn't used after that.
    QObject::connect(launchWatcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, launchWatcher_.get(),
                     [this](const QString& name, const QString& /*oldOwner*/, const QString& newOwner) {
                         programOwnerChanged(name.toStdString(), newOwner.toStdString());
                     });
}

// A name's notice can come more than once; a program starts only when
// its name has a new owner.
void PrivacyConsentController::programOwnerChanged(const std::string& busName, const std::string& owner) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    // A name not seen before starts with an empty owner. If ":1.42" then arrives it counts as a
    // start, a second ":1.42" is ignored, an empty owner is stored without a launch, and a later
    // ":1.57" is a start again.
    std::string& known = programOwners_[busName];
    if (owner == known) return;
    // Stored before the empty check, so a release is remembered and even the same owner coming
    // back would count as a new start.
    known = owner;
    if (owner.empty()) return;
    // Goes through the whole map without stopping at the first match, because several bundle
    // identifiers may own the same name.
    for (const auto& [bundle, name] : programBusNames_) {
        if (name != busName) continue;
        groundwork::BRVLog("%s started: %s is on the bus", bundle.c_str(), busName.c_str());
        applicationLaunched(bundle);
    }
}

// Identifiers other than the two named in the header are ignored, even when programBusNames lists
// them, since there is no nag text for them.
void PrivacyConsentController::applicationLaunched(const std::string& bundleIdentifier) {
    BRV_CHECK_OWNER(brv::dispatch::mainQueue());
    const bool keynote = bundleIdentifier == kKeynoteBundleIdentifier;
    if (!keynote && bundleIdentifier != kPowerPointBundleIdentifier) return;
    automationConsentForBundleIdentifier(bundleIdentifier, [this, keynote](BRVConsentState consent) {
        // Stricter than nagIfDenied: any answer but granted brings up the nag, including one that
        // is not determined.
        if (consent == kBRVConsentGranted) return;
        if (keynote) {
            nagForKeynoteConsent();
        } else {
            nagForPowerPointConsent();
        }
    });
}

// The returned function holds no state and can outlive any controller. It looks for the program at
// each call, so one installed while the application runs is found.
PrivacyConsentController::PaneOpener PrivacyConsentController::systemPaneOpener() {
    return [](PrivacyPane pane) {
        // GNOME's settings have one privacy page for every device; no other
        // desktop's settings program is known to take a page by name.
        const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
        // An empty path stops the test before a start is tried, and a failed start gives the same
        // log line. The settings program runs detached, so it stays open when the application
        // quits.
        if (program.isEmpty() || !QProcess::startDetached(program, {QStringLiteral("privacy")})) {
            groundwork::BRVLog("No privacy settings program to open for the %s setting", paneName(pane));
        }
    };
}

}  // namespace brivaro::app
