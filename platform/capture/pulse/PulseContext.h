#pragma once

// One connection to a PulseAudio server: libpulse's threaded main loop, the
// context on it, and the devices made from the server's sources.
//
// Everything here belongs to the main loop's thread: libpulse calls back on
// it with the loop's lock held, and the few calls from other threads (the
// provider's queries, a device starting a stream) take that lock for their
// whole visit. That lock, which libpulse requires anyway, is the only one.

#include <pulse/pulseaudio.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Error.h"
#include "capture/CaptureDeviceProvider.h"
#include "capture/NoticeList.h"

namespace brv::capture {

class PulseDevice;
class PulseRecordStream;

class PulseContext : public std::enable_shared_from_this<PulseContext> {
public:
    // Connects and reads the first device list. Null, with the reason, when
    // the server cannot be reached.
    // Notices of devices coming and going are posted through `changes`.
    using Changes = NoticeList<DeviceChange, CaptureDevicePtr>;
    static std::shared_ptr<PulseContext> connect(const std::string& server, Clock& clock,
                                                 std::shared_ptr<Changes> changes, std::string* whyNot);
    ~PulseContext();
    PulseContext(const PulseContext&) = delete;
    PulseContext& operator=(const PulseContext&) = delete;

    // Holds the main loop's lock. Never taken on the loop's own thread, where
    // libpulse holds it already.
    class Lock {
    public:
        explicit Lock(const PulseContext& context);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* mainloop_;
        bool taken_;
    };

    bool isConnected() const;
    // The microphones, then the system sound devices in use.
    std::vector<CaptureDevicePtr> presentDevices() const;
    CaptureDevicePtr defaultMicrophone() const;
    CaptureDevicePtr createSystemSoundDevice(brv::Error* error);
    void releaseSystemSoundDevice(const std::string& uniqueID);
    std::optional<float> systemVolume() const;

    // For devices and streams, with the lock held.
    pa_context* context() const { return context_; }
    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    Clock& clock() const { return clock_; }
    // The server's last error as text.
    std::string lastError() const;
    // Waits for `op` (made with a callback that signals the loop) to finish;
    // false when it failed or was cancelled. Takes the reference on `op`.
    bool await(pa_operation* op) const;
    // A running stream failed on the server's side: finds out whether its
    // source is gone (then its device goes inactive first) and ends it with
    // the matching error.
    void streamFailed(const std::shared_ptr<PulseRecordStream>& stream);

private:
    struct FailureCheck;
    PulseContext(Clock& clock, std::shared_ptr<Changes> changes);
    bool start(const std::string& server, std::string* whyNot);

    static void onContextState(pa_context* c, void* userdata);
    static void onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata);
    static void onSourceInfo(pa_context* c, const pa_source_info* info, int eol, void* userdata);
    static void onServerInfo(pa_context* c, const pa_server_info* info, void* userdata);
    static void onFailedStreamSource(pa_context* c, const pa_source_info* info, int eol, void* userdata);

    void sourceSeen(const pa_source_info& info);
    void sourceRemoved(uint32_t index);
    // The named source is gone: its device (if any) turns inactive, listeners
    // hear it, then its streams end with `error`.
    void sourceGone(const std::string& name, const brv::Error& error);
    std::shared_ptr<PulseDevice> deviceNamed(const std::string& name) const;
    void forEachDevice(const std::function<void(const std::shared_ptr<PulseDevice>&)>& f) const;

    Clock& clock_;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool connected_ = false;
    bool lossLogged_ = false;

    // The loop's state (its lock guards it against the other threads).
    std::string defaultSourceName_;
    std::map<uint32_t, std::string> sourceNames_;            // every source by index, monitors too
    std::vector<std::shared_ptr<PulseDevice>> microphones_;  // every one seen, in the order first seen
    struct SystemSound {
        std::shared_ptr<PulseDevice> device;
        int uses = 0;
    };
    std::map<std::string, SystemSound> systemSounds_;  // by monitor source name
    // Streams whose failure is being looked into.
    std::vector<std::unique_ptr<FailureCheck>> failing_;

    std::shared_ptr<Changes> changes_;
};

}  // namespace brv::capture
