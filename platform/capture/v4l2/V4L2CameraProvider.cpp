/*
 * Keeps the list of V4L2 cameras in step with what is plugged in and tells listeners about
 * changes. The monitor's events and the first enumeration both end in State::added, which probes
 * the node and then creates a camera or revives a known one; removals and streams that lose their
 * device meet in State::gone. Cameras stay in the list after they leave, so one that returns keeps
 * its object and its place, and devices() filters by active().
 */
#include "capture/v4l2/V4L2CameraProvider.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/Bundle.h"
#include "base/PosixError.h"
#include "capture/NoticeList.h"
#include "capture/v4l2/V4L2CameraFormats.h"
#include "capture/v4l2/V4L2CameraIdentity.h"
#include "log/SystemLog.h"
#include "platform/capture/v4l2/V4L2Camera.h"

namespace brv::capture::v4l2 {

namespace {

void logLine(brv::log::Level level, const std::string& message) {
    static const brv::log::SystemLog log(std::string(brv::vendorPrefix()) + ".capture", "V4L2");
    log.log(level, message);
}

// "/dev/video10" after "/dev/video2".
bool nodeOrder(const V4L2Node& a, const V4L2Node& b) {
    // Names with the same prefix sort by number this way, because a shorter name holds a smaller
    // number; comparing text alone would put "/dev/video10" first.
    if (a.devnode.size() != b.devnode.size()) return a.devnode.size() < b.devnode.size();
    return a.devnode < b.devnode;
}

}  // namespace

// Held by shared_ptr apart from the provider, so callbacks can keep a weak reference and do
// nothing once the provider is gone.
struct V4L2CameraProvider::State : std::enable_shared_from_this<State> {
    std::shared_ptr<V4L2DeviceIO> io;
    Clock* clock = nullptr;
    // Guards the camera list and the switches between present and gone made here. It is not held
    // while probing, logging or posting changes.
    mutable std::mutex mutex;
    // Every camera seen, present or not, in the order they came.
    std::vector<std::shared_ptr<V4L2Camera>> cameras;
    NoticeList<DeviceChange, CaptureDevicePtr> changes;

    // What the node is, when it is a camera. Outside the lock: it opens the
    // device and asks the driver.
    struct Probe {
        V4L2CameraIdentity identity;
        std::vector<V4L2CameraFormat> formats;
    };
    // On false, *out may be partly filled (an identity without formats), so callers must discard
    // it.
    bool probe(const V4L2Node& node, Probe* out) const {
        const int fd = io->open(node.devnode, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // Saved first, since building the message could change errno.
            const int e = errno;
            logLine(brv::log::Level::Error, "Cannot open " + node.devnode + ": " + brv::systemText(e));
            return false;
        }
        V4L2Capability capability;
        int e = 0;
        bool camera = queryCapability(*io, fd, &capability, &e) && capability.capturesVideo();
        if (camera) {
            out->identity = V4L2CameraIdentity::make(node, capability);
            out->formats = enumerateFormats(*io, fd);
            camera = !out->formats.empty();
            if (!camera)
                logLine(brv::log::Level::Default,
                        "Camera " + out->identity.localizedName + " offers no format the engine takes");
        }
        // Reached by each path after a successful open, so a rejected node does not leak its
        // descriptor.
        io->close(fd);
        return camera;
    }

    void added(const V4L2Node& node) {
        Probe p;
        if (!probe(node, &p)) return;
        std::shared_ptr<V4L2Camera> camera;
        {
            std::lock_guard lock(mutex);
            for (const auto& c : cameras) {
                // The unique ID decides, not the node name: a camera that moved from /dev/video0
                // to /dev/video2 is still found.
                if (c->uniqueID() != p.identity.uniqueID) continue;
                if (c->active()) return;  // reported twice
                camera = c;
            }
            if (camera) {
                // The known object is revived so that code still holding it sees the camera
                // return. The formats just probed are dropped; the object keeps those it was
                // created with.
                camera->reconnect(node.devnode);
            } else {
                // The state owns the camera and the camera owns this handler, so a strong
                // reference would form a cycle that is never freed.
                std::weak_ptr<State> weak = weak_from_this();
                camera = V4L2Camera::create(p.identity, std::move(p.formats), node.devnode, io, *clock,
                                            [weak](const std::shared_ptr<V4L2Camera>& c) {
                                                if (auto s = weak.lock()) s->gone(c);
                                            });
                cameras.push_back(camera);
            }
        }
        logLine(brv::log::Level::Default, "Camera connected: " + camera->description() + " at " + node.devnode);
        changes.post(DeviceChange::Connected, camera);
    }

    void removed(const V4L2Node& node) {
        std::shared_ptr<V4L2Camera> camera;
        {
            std::lock_guard lock(mutex);
            for (const auto& c : cameras) {
                // Inactive cameras are passed over, as one that left could still carry a node name
                // that another camera has since taken.
                if (c->active() && c->devnode() == node.devnode) camera = c;
            }
        }
        // Called after the lock's scope has ended, because gone() takes the same non-recursive
        // mutex.
        if (camera) gone(camera);
    }

    // udev's removal or a stream's ENODEV, whichever comes first.
    void gone(const std::shared_ptr<V4L2Camera>& camera) {
        {
            std::lock_guard lock(mutex);
            // The test and the disconnect share one lock, so when both reports arrive the second
            // returns here and listeners get a single Disconnected.
            if (!camera->active()) return;
            camera->disconnect();
        }
        logLine(brv::log::Level::Default, "Camera disconnected: " + camera->description());
        changes.post(DeviceChange::Disconnected, camera);
    }
};

V4L2CameraProvider::V4L2CameraProvider(Clock& clock)
    : V4L2CameraProvider(V4L2DeviceIO::system(), V4L2DeviceMonitor::udev(), clock) {}

V4L2CameraProvider::V4L2CameraProvider(std::shared_ptr<V4L2DeviceIO> io, std::unique_ptr<V4L2DeviceMonitor> monitor,
                                       Clock& clock)
    : state_(std::make_shared<State>()), monitor_(std::move(monitor)) {
    // Both are set before the monitor starts, since its callback may call added() at once. The
    // clock is kept as a plain pointer and must outlive the state.
    state_->io = std::move(io);
    state_->clock = &clock;
    std::weak_ptr<State> weak = state_;
    // Starting before enumerating leaves no gap in which a new camera goes unnoticed. A camera
    // seen both ways is dropped by added(), which finds it active.
    monitor_->start([weak](V4L2DeviceMonitor::Action action, const V4L2Node& node) {
        auto s = weak.lock();
        if (!s) return;
        if (action == V4L2DeviceMonitor::Action::Added)
            s->added(node);
        else
            s->removed(node);
    });
    auto nodes = monitor_->enumerate();
    // The order here becomes the list order, and so decides which camera is the default.
    std::sort(nodes.begin(), nodes.end(), nodeOrder);
    for (const auto& node : nodes) state_->added(node);
}

V4L2CameraProvider::~V4L2CameraProvider() { monitor_->stop(); }

std::vector<CaptureDevicePtr> V4L2CameraProvider::devices() const {
    std::lock_guard lock(state_->mutex);
    std::vector<CaptureDevicePtr> present;
    for (const auto& camera : state_->cameras) {
        if (camera->active()) present.push_back(camera);
    }
    return present;
}

// The first present camera in list order wins. With A before B, unplugging A makes B the default,
// and plugging A in again makes it A, because A kept its place.
CaptureDevicePtr V4L2CameraProvider::defaultDevice(DeviceKind kind) const {
    if (kind != DeviceKind::Camera) return nullptr;
    const auto present = devices();
    return present.empty() ? nullptr : present.front();
}

CaptureDevicePtr V4L2CameraProvider::createSystemSoundDevice(brv::Error* error) {
    assignError(error, captureError(CaptureErrorUnsupportedRequest, "Cameras carry no system sound."));
    return nullptr;
}

void V4L2CameraProvider::releaseSystemSoundDevice(const std::string&) {}

std::optional<float> V4L2CameraProvider::systemVolume() const { return std::nullopt; }

int V4L2CameraProvider::addChangeListener(dispatch::Queue& queue, ChangeListener listener) {
    return state_->changes.add(queue, std::move(listener));
}

void V4L2CameraProvider::removeChangeListener(int token) { state_->changes.remove(token); }

}  // namespace brv::capture::v4l2
