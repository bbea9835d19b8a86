/*
 * Lists the outputs of an X display that show a picture and follows them as they come, change and
 * go. The constructor opens the display, subscribes to XRandR's events, takes a first reading and
 * starts the event thread. From then on a batch of events leads to a new reading, which apply()
 * compares with the records kept so far. An output that drops out of the reading is first marked
 * away, and a timer on another queue gives it up if it does not return. One mutex guards the
 * lists, and notices of changes are posted after it is released.
 */
#include "capture/x11/X11ScreenProvider.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/Bundle.h"
#include "base/PosixError.h"
#include "capture/NoticeList.h"
#include "capture/x11/DisplayIdentity.h"
#include "log/SystemLog.h"
#include "platform/capture/x11/X11Screen.h"
#include "platform/capture/x11/XConnection.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace brv::capture::x11 {

namespace {

const brv::log::SystemLog& screenLog() {
    static const brv::log::SystemLog log(std::string(brv::vendorPrefix()) + ".capture", "X11 screens");
    return log;
}

// What XRandR says of one output that shows a picture.
struct OutputReading {
    RROutput id = None;
    std::string name;
    std::string localizedName;
    OutputRect rect;
};

// The output's EDID, or nothing when it has none or it is not stored as bytes; monitorNameFromEdid
// then finds no name and readOutputs falls back to the output's own.
std::vector<uint8_t> readEdid(Display* display, RROutput output, Atom edidAtom) {
    std::vector<uint8_t> bytes;
    if (edidAtom == None) return bytes;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // 256 32-bit units: the base block and its extension blocks.
    if (XRRGetOutputProperty(display, output, edidAtom, 0, 256, False, False, AnyPropertyType, &type, &format, &count,
                             &after, &data) == Success &&
        data) {
        if (format == 8) bytes.assign(data, data + count);
        XFree(data);
    }
    return bytes;
}

// The outputs that show a picture, the primary one first and the others in
// XRandR's order.
std::vector<OutputReading> readOutputs(const XConnection& connection) {
    Display* display = connection.display();
    std::vector<OutputReading> outputs;
    const Window root = DefaultRootWindow(display);
    // The server answers from what it already knows; the variant without Current may probe the
    // monitors, which is slow.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return outputs;
    const RROutput primary = XRRGetOutputPrimary(display, root);
    const Atom edidAtom = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
    for (int i = 0; i < resources->noutput && !connection.lost(); ++i) {
        const RROutput id = resources->outputs[i];
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, id);
        if (!info) continue;
        if (info->connection == RR_Connected && info->crtc != None) {
            XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc);
            if (crtc && crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
                OutputReading reading;
                reading.id = id;
                reading.name.assign(info->name, static_cast<size_t>(info->nameLen));
                reading.localizedName = monitorNameFromEdid(readEdid(display, id, edidAtom)).value_or(reading.name);
                reading.rect = {crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
                // With outputs A, B and C and B the primary one, the list becomes B, A, C.
                // defaultDevice() relies on this order.
                if (id == primary)
                    outputs.insert(outputs.begin(), std::move(reading));
                else
                    outputs.push_back(std::move(reading));
            }
            if (crtc) XRRFreeCrtcInfo(crtc);
        }
        XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(resources);
    return outputs;
}

}  // namespace

// State shared by the provider, its event thread and the timer callbacks. Methods ending in Locked
// expect the caller to hold the mutex. apply(), giveUp() and giveUpAll() take it themselves and
// return their notices, which post() sends once it is free.
struct X11ScreenProvider::Impl {
    using Notices = std::vector<std::pair<DeviceChange, CaptureDevicePtr>>;

    Impl(Clock& c, PollFunction p)
        : clock(c), poll(p ? std::move(p) : [](pollfd* fds, unsigned long count, int timeoutMs) {
              return ::poll(fds, count, timeoutMs);
          }) {}

    Clock& clock;
    PollFunction poll;
    // For the timer callbacks; set by the provider's constructor once the shared_ptr exists. Weak
    // because the timers belong to this object.
    std::weak_ptr<Impl> self;
    // The event thread's once it runs.
    std::unique_ptr<XConnection> connection;
    // The X server assigns event numbers to extensions at run time, so XRandR's are counted from
    // this base.
    int randrEventBase = 0;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::thread thread;
    std::atomic<bool> connected{false};
    // Where an output that went away is given up, once it stayed away.
    std::unique_ptr<dispatch::SerialQueue> timerQueue =
        std::make_unique<dispatch::SerialQueue>(std::string(brv::vendorPrefix()) + ".capture.x11.screens");

    // Shared by the event thread, the timer queue and the callers of the
    // provider's lists.
    mutable std::mutex mutex;
    // The shown outputs in the last reading's order, then those that are away and not yet given
    // up.
    std::vector<std::shared_ptr<X11Screen>> present;
    // The latest record of every output seen, present or not.
    std::map<RROutput, std::shared_ptr<X11Screen>> records;
    // Kept when a record is replaced, so the streams of the old record go on following the same
    // output.
    std::map<RROutput, std::shared_ptr<OutputState>> states;
    std::map<RROutput, std::unique_ptr<Timer>> awayTimers;
    NoticeList<DeviceChange, CaptureDevicePtr> changes;

    // Brings the list in line with `outputs`; the notices of what changed. An
    // output missing from them is away for a while before it counts as gone.
    Notices apply(const std::vector<OutputReading>& outputs) {
        Notices notices;
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<X11Screen>> now;
        for (const auto& reading : outputs) now.push_back(showLocked(reading, notices));
        for (auto& [id, record] : records) {
            const bool listed =
                std::any_of(outputs.begin(), outputs.end(), [id = id](const auto& o) { return o.id == id; });
            if (listed) continue;
            OutputRect ignored;
            // Only a shown output starts the timer, so further readings during the wait do not
            // prolong it.
            if (states[id]->current(&ignored) == OutputState::Presence::Shown) goAwayLocked(id);
            // Still listed, but behind the shown ones: when A of the list A, B goes away, the list
            // becomes B, A and B is the default.
            if (states[id]->current(&ignored) == OutputState::Presence::Away && record->active()) {
                now.push_back(record);
            }
        }
        present = std::move(now);
        return notices;
    }

    // The record that shows `reading` now: the same one while its name and
    // size stay, a new one otherwise.
    std::shared_ptr<X11Screen> showLocked(const OutputReading& reading, Notices& notices) {
        auto& state = states[reading.id];
        if (!state) state = std::make_shared<OutputState>();
        state->update(reading.rect);
        // Takes the timer out of the map if there is one. A give-up that has already fired and
        // waits for the mutex finds the output shown and does nothing.
        if (auto timer = awayTimers.extract(reading.id)) timer.mapped()->stop();
        auto& record = records[reading.id];
        const bool same = record && record->localizedName() == reading.localizedName &&
                          record->width() == reading.rect.width && record->height() == reading.rect.height;
        if (same) {
            // Inactive means that it had been given up. An output that returns within the wait is
            // still active, so its return causes no notice.
            if (!record->active()) {
                record->setPresent(true);
                notices.emplace_back(DeviceChange::Connected, record);
            }
            return record;
        }
        // A change from 1920 by 1080 to 1280 by 720 is reported as the old record leaving and a
        // new one arriving, in that order and under the same unique ID.
        if (record && record->active()) {
            record->setPresent(false);
            notices.emplace_back(DeviceChange::Disconnected, record);
        }
        X11Screen::Description d;
        d.outputID = static_cast<uint32_t>(reading.id);
        d.outputName = reading.name;
        d.localizedName = reading.localizedName;
        d.builtIn = isBuiltInOutputName(reading.name);
        d.width = reading.rect.width;
        d.height = reading.rect.height;
        record = X11Screen::create(d, connection->name(), state, clock);
        notices.emplace_back(DeviceChange::Connected, record);
        return record;
    }

    // The mark comes before the timer, and giveUp() later checks that it still stands. Until then
    // the output stays listed and active.
    void goAwayLocked(RROutput id) {
        states[id]->markAway();
        awayTimers[id] = dispatch::scheduleOnce(clock, Clock::Seconds(kAwaySeconds), *timerQueue, [weak = self, id] {
            if (auto impl = weak.lock()) impl->post(impl->giveUp(id));
        });
    }

    // On the timer queue: the output stayed away.
    Notices giveUp(RROutput id) {
        Notices notices;
        std::lock_guard lock(mutex);
        awayTimers.erase(id);
        OutputRect ignored;
        if (states[id]->current(&ignored) != OutputState::Presence::Away) return notices;
        states[id]->markGone();
        const auto& record = records[id];
        // Dropped from this list only; records keeps it, so that the same device can become active
        // again.
        std::erase(present, record);
        if (record->active()) {
            record->setPresent(false);
            notices.emplace_back(DeviceChange::Disconnected, record);
        }
        return notices;
    }

    // The display is no longer watched: every screen is gone at once.
    Notices giveUpAll() {
        Notices notices;
        std::lock_guard lock(mutex);
        for (auto& [id, timer] : awayTimers) timer->stop();
        awayTimers.clear();
        for (auto& [id, record] : records) {
            states[id]->markGone();
            if (!record->active()) continue;
            record->setPresent(false);
            notices.emplace_back(DeviceChange::Disconnected, record);
        }
        present.clear();
        return notices;
    }

    void post(const Notices& notices) {
        for (const auto& [change, device] : notices) changes.post(change, device);
    }

    void stopWatching(const std::string& why) {
        screenLog().log(brv::log::Level::Error, why + "; no screens remain.");
        post(giveUpAll());
        connected = false;
    }

    // True when the server has something to read; false when the owner woke
    // the thread to stop or the wait failed (then the display is given up).
    bool waitForEvents(Display* display) {
        for (;;) {
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeRead, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                const int e = errno;
                if (e == EINTR) continue;
                stopWatching("Watching X display " + connection->name() + " failed (" + brv::systemText(e) + ")");
                return false;
            }
            // Any event on the wake pipe, a hang-up included, means stop and takes precedence over
            // waiting X events.
            return fds[1].revents == 0;
        }
    }

    // The event thread: XRandR's notices until the owner wakes it to stop or
    // the server goes.
    void run() {
        Display* display = connection->display();
        for (;;) {
            bool changed = false;
            // The queue is drained first, since one change can send several events and a single
            // reading covers them all.
            while (!connection->lost() && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == randrEventBase + RRScreenChangeNotify || event.type == randrEventBase + RRNotify) {
                    XRRUpdateConfiguration(&event);
                    changed = true;
                }
            }
            if (connection->lost()) {
                stopWatching("The connection to X display " + connection->name() + " was lost");
                return;
            }
            if (changed) {
                post(apply(readOutputs(*connection)));
                // The replies just read may have brought events into Xlib's queue along with them.
                // The socket would not become readable for those, so XPending is asked again
                // before the thread waits.
                continue;
            }
            if (!waitForEvents(display)) return;
        }
    }
};

X11ScreenProvider::X11ScreenProvider(Clock& clock, std::string displayName, PollFunction poll)
    : impl_(std::make_shared<Impl>(clock, std::move(poll))) {
    impl_->self = impl_;
    impl_->connection = XConnection::open(displayName);
    if (!impl_->connection) {
        const std::string shown = displayName.empty() ? "$DISPLAY" : "\"" + displayName + "\"";
        screenLog().log(brv::log::Level::Error, "X display " + shown + " cannot be opened; no screens are listed.");
        return;
    }
    Display* display = impl_->connection->display();
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // Outputs and CRTCs came with XRandR 1.2: 1.1 is refused, 1.3 and 2.0 pass.
    if (!XRRQueryExtension(display, &impl_->randrEventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
        major < 1 || (major == 1 && minor < 2)) {
        screenLog().log(brv::log::Level::Error,
                        "X display " + impl_->connection->name() + " has no XRandR 1.2; no screens are listed.");
        impl_->connection.reset();
        return;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        impl_->connection.reset();
        return;
    }
    impl_->wakeRead = pipeFds[0];
    impl_->wakeWrite = pipeFds[1];
    // Listening first, so that no change between the reading and the thread
    // is missed.
    XRRSelectInput(
        display, DefaultRootWindow(display),
        RRScreenChangeNotifyMask | RROutputChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputPropertyNotifyMask);
    // The notices are dropped: no listener can have been added yet.
    impl_->apply(readOutputs(*impl_->connection));
    // Set before the thread starts, or it could overwrite the false that stopWatching() stores.
    impl_->connected = !impl_->connection->lost();
    // A raw pointer will do, because the destructor joins the thread before it lets go of impl_.
    // The connection is the thread's from here on.
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// The order matters: the event thread ends first, since it can start timers, then the timers stop,
// then their queue goes. The pipe and the connection, which the thread was using, are closed last.
X11ScreenProvider::~X11ScreenProvider() {
    if (impl_->thread.joinable()) {
        const char byte = 0;
        while (write(impl_->wakeWrite, &byte, 1) < 0 && errno == EINTR) {}
        impl_->thread.join();
    }
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [id, timer] : impl_->awayTimers) timer->stop();
        impl_->awayTimers.clear();
    }
    // A give-up already under way finishes here, so the last reference
    // never goes on the timer queue's own thread.
    impl_->timerQueue.reset();
    if (impl_->wakeRead >= 0) close(impl_->wakeRead);
    if (impl_->wakeWrite >= 0) close(impl_->wakeWrite);
    impl_->connection.reset();
}

bool X11ScreenProvider::isConnected() const { return impl_->connected; }

// A copy, which stays valid while the event thread replaces the list. Outputs that are away but
// not yet given up are included.
std::vector<CaptureDevicePtr> X11ScreenProvider::devices() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->present.begin(), impl_->present.end()};
}

// The primary output while it is shown, otherwise the first in the list; null for other kinds and
// for an empty list.
CaptureDevicePtr X11ScreenProvider::defaultDevice(DeviceKind kind) const {
    std::lock_guard lock(impl_->mutex);
    if (kind != DeviceKind::Screen || impl_->present.empty()) return nullptr;
    return impl_->present.front();
}

CaptureDevicePtr X11ScreenProvider::createSystemSoundDevice(brv::Error* error) {
    assignError(error, captureError(CaptureErrorDeviceNotActive, "X11 screens carry no sound."));
    return nullptr;
}

void X11ScreenProvider::releaseSystemSoundDevice(const std::string& /*uniqueID*/) {}

std::optional<float> X11ScreenProvider::systemVolume() const { return std::nullopt; }

int X11ScreenProvider::addChangeListener(dispatch::Queue& queue, ChangeListener listener) {
    return impl_->changes.add(queue, std::move(listener));
}

void X11ScreenProvider::removeChangeListener(int token) { impl_->changes.remove(token); }

}  // namespace brv::capture::x11
