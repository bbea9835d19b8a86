/*
 * Keeps a PulseAudio connection and turns the server's sources into capture devices. start()
 * brings up the main loop, waits until the context is ready, subscribes to changes and reads the
 * first source list; from then on the static callbacks keep names and devices current and post
 * arrivals and losses. Calls from other threads take the loop's lock and wait in await() for their
 * answers, while code on the loop's own thread can only send a request and go on in its callback.
 * When a source or the connection goes, devices turn inactive before their streams are told to
 * fail.
 */
#include "platform/capture/pulse/PulseContext.h"

#include <algorithm>

#include "log/SystemLog.h"
#include "platform/capture/pulse/PulseDevice.h"
#include "platform/capture/pulse/PulseRecordStream.h"

namespace brv::capture {

namespace {

const brv::log::SystemLog& pulseLog() {
    static const brv::log::SystemLog log(BRV_VENDOR_PREFIX ".capture", "PulseAudio");
    return log;
}

// A missing list and a missing key both give an empty string, so callers need to test only for
// that.
std::string propertyOf(const pa_proplist* properties, const char* key) {
    const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
    return value ? value : "";
}

// What block lists name: the maker's vendor and product ids when the server
// knows them (USB and PCI devices), else the driver and the source's name.
std::string modelIdentifier(const pa_proplist* properties, const char* driver, const char* name) {
    const std::string vendor = propertyOf(properties, PA_PROP_DEVICE_VENDOR_ID);
    const std::string product = propertyOf(properties, PA_PROP_DEVICE_PRODUCT_ID);
    if (!vendor.empty() && !product.empty()) {
        // Product name "Mic", vendor "1234" and product "abcd" give "Mic VendorID_0x1234
        // ProductID_0xabcd"; without a product name the text starts at "VendorID_0x".
        std::string model = propertyOf(properties, PA_PROP_DEVICE_PRODUCT_NAME);
        if (!model.empty()) model += ' ';
        return model + "VendorID_0x" + vendor + " ProductID_0x" + product;
    }
    // Reached also when just one of the two ids is known. Driver "d.c" and name "mic" give
    // "d.c/mic"; a null driver leaves "/mic".
    return std::string(driver ? driver : "") + "/" + (name ? name : "");
}

// Shared by the removal event and the check of a failed stream, so that a vanished source reads
// the same whichever of the two notices it first.
brv::Error disconnectedError() { return captureError(CaptureErrorDeviceNotActive, "The device was disconnected."); }

// A device as a query found it.
struct SourceQuery {
    const PulseContext* context = nullptr;
    bool found = false;
    PulseDevice::Description description;
};

// Fills the SourceQuery on the waiting caller's stack. That memory stays valid because await()
// does not return while the operation can still call back.
void onQueriedSource(pa_context* /*c*/, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    // libpulse calls once per source with eol 0, then once more with eol positive at the end or
    // negative on an error; in that last call there is no info to read.
    if (eol == 0 && info) {
        query->found = true;
        query->description.sourceName = info->name;
        query->description.localizedName = info->description ? info->description : info->name;
        query->description.modelID = modelIdentifier(info->proplist, info->driver, info->name);
        query->description.sampleRate = static_cast<int>(info->sample_spec.rate);
        query->description.channels = info->sample_spec.channels;
    }
    pa_threaded_mainloop_signal(query->context->mainloop(), 0);
}

struct SinkQuery {
    const PulseContext* context = nullptr;
    bool found = false;
    std::string monitorName;
    pa_volume_t volume = PA_VOLUME_MUTED;
};

void onQueriedSink(pa_context* /*c*/, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<SinkQuery*>(userdata);
    if (eol == 0 && info) {
        query->found = true;
        query->monitorName = info->monitor_source_name ? info->monitor_source_name : "";
        // The channels can have different volumes; their average stands for the whole output.
        query->volume = pa_cvolume_avg(&info->volume);
    }
    pa_threaded_mainloop_signal(query->context->mainloop(), 0);
}

// Only wakes await(), which goes by the operation's state; the success value is not looked at.
void onDone(pa_context* /*c*/, int /*success*/, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<PulseContext*>(userdata)->mainloop(), 0);
}

}  // namespace

// A stream that failed, while the server is asked whether its source is still
// there.
struct PulseContext::FailureCheck {
    PulseContext* context;
    std::shared_ptr<PulseRecordStream> stream;
    std::string reason;
    bool sourceFound = false;
};

// libpulse forbids locking from the loop's own thread, so there the guard does nothing and
// remembers that it has nothing to unlock. The same methods can therefore be called from callbacks
// and from other threads.
PulseContext::Lock::Lock(const PulseContext& context)
    : mainloop_(context.mainloop_), taken_(!pa_threaded_mainloop_in_thread(mainloop_)) {
    if (taken_) pa_threaded_mainloop_lock(mainloop_);
}

PulseContext::Lock::~Lock() {
    if (taken_) pa_threaded_mainloop_unlock(mainloop_);
}

// The shared pointer must own the object before start() runs, since the first source list already
// makes devices with weak_from_this(). When start() fails, dropping the pointer lets the
// destructor clean up whatever was made so far.
std::shared_ptr<PulseContext> PulseContext::connect(const std::string& server, Clock& clock,
                                                    std::shared_ptr<Changes> changes, std::string* whyNot) {
    auto context = std::shared_ptr<PulseContext>(new PulseContext(clock, std::move(changes)));
    if (!context->start(server, whyNot)) return nullptr;
    return context;
}

PulseContext::PulseContext(Clock& clock, std::shared_ptr<Changes> changes)
    : clock_(clock), changes_(std::move(changes)) {}

bool PulseContext::start(const std::string& server, std::string* whyNot) {
    mainloop_ = pa_threaded_mainloop_new();
    if (!mainloop_) {
        *whyNot = "cannot make a main loop";
        return false;
    }
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Brivaro");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, BRV_VENDOR_PREFIX ".Brivaro");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), "Brivaro", properties);
    // The context has its own copy of the properties, so they are freed here whether or not it was
    // made.
    pa_proplist_free(properties);
    if (!context_) {
        *whyNot = "cannot make a context";
        return false;
    }
    // Set before the loop runs and the connection starts, so that no state change is missed; the
    // wait below relies on this callback's signal.
    pa_context_set_state_callback(context_, onContextState, this);
    if (pa_threaded_mainloop_start(mainloop_) < 0) {
        *whyNot = "cannot start the main loop";
        return false;
    }

    // From here the loop's thread is running, and the context may be touched only under the lock.
    // Waiting gives the lock up for as long as it sleeps, which lets the callbacks in.
    Lock lock(*this);
    // A program that records does not start a sound server of its own.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *whyNot = lastError();
        return false;
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            *whyNot = lastError();
            return false;
        }
        // A wake-up says only that something signalled, so the state is read again each time
        // round.
        pa_threaded_mainloop_wait(mainloop_);
    }
    pa_context_set_subscribe_callback(context_, onSubscription, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    // Subscribing comes before reading the list, so a source that appears in between is still
    // reported. It may then be seen twice, which sourceSeen() bears because it looks devices up by
    // name.
    if (!await(pa_context_subscribe(context_, mask, onDone, this)) ||
        !await(pa_context_get_server_info(context_, onServerInfo, this)) ||
        !await(pa_context_get_source_info_list(context_, onSourceInfo, this))) {
        *whyNot = "cannot read the device list: " + lastError();
        return false;
    }
    return true;
}

// Also runs after a start() that stopped half way, hence the tests for a null main loop and a null
// context.
PulseContext::~PulseContext() {
    if (!mainloop_) return;
    {
        Lock lock(*this);
        // The checks are the user data of requests still under way. They are freed under the lock,
        // and disconnecting cancels those requests before the loop can run again.
        for (auto& check : failing_) check->stream->stop();
        failing_.clear();
        if (context_) {
            // With the callbacks removed first, the disconnect below is not taken for a lost
            // connection and posts no notices.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_set_subscribe_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
        }
    }
    // Stopping joins the loop's thread, which may need the lock to finish; the lock must therefore
    // be released by now, which is why it has a block of its own.
    pa_threaded_mainloop_stop(mainloop_);
    if (context_) pa_context_unref(context_);
    pa_threaded_mainloop_free(mainloop_);
}

std::string PulseContext::lastError() const { return pa_strerror(pa_context_errno(context_)); }

// Must be called with the lock held once, since waiting releases it. Other callbacks can run
// meanwhile, so state read before the call may have changed after it.
bool PulseContext::await(pa_operation* op) const {
    // A null operation means that the request could not even be sent, so callers can pass a
    // libpulse call's result straight in.
    if (!op) return false;
    // On the loop's own thread nothing could answer.
    if (pa_threaded_mainloop_in_thread(mainloop_)) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return false;
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(mainloop_);
    // The other way out of the loop is a cancelled operation, for example when the connection
    // breaks during the wait.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
}

bool PulseContext::isConnected() const {
    Lock lock(*this);
    return connected_;
}

std::vector<CaptureDevicePtr> PulseContext::presentDevices() const {
    Lock lock(*this);
    std::vector<CaptureDevicePtr> present;
    for (const auto& device : microphones_) {
        if (device->active()) present.push_back(device);
    }
    // A system sound device made for a recorder is found by its id like any
    // other device for as long as it is in use.
    for (const auto& [name, entry] : systemSounds_) {
        if (entry.device->active()) present.push_back(entry.device);
    }
    return present;
}

CaptureDevicePtr PulseContext::defaultMicrophone() const {
    Lock lock(*this);
    for (const auto& device : microphones_) {
        // When the server's default source is an output's monitor, no microphone has its name and
        // the result is null; no other microphone is put in its place.
        if (device->uniqueID() == defaultSourceName_ && device->active()) return device;
    }
    return nullptr;
}

CaptureDevicePtr PulseContext::createSystemSoundDevice(brv::Error* error) {
    Lock lock(*this);
    if (!connected_) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The sound server cannot be reached."));
        return nullptr;
    }
    SinkQuery sink;
    sink.context = this;
    // Two queries in a row: the default output gives the name of its monitor, and the monitor, a
    // source like any other, gives the format to record in.
    if (!await(pa_context_get_sink_info_by_name(context_, "@DEFAULT_SINK@", onQueriedSink, &sink)) || !sink.found ||
        sink.monitorName.empty()) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The sound server has no output."));
        return nullptr;
    }
    SourceQuery monitor;
    monitor.context = this;
    if (!await(pa_context_get_source_info_by_name(context_, sink.monitorName.c_str(), onQueriedSource, &monitor)) ||
        !monitor.found) {
        assignError(error, captureError(CaptureErrorDeviceNotActive, "The output's monitor is not there."));
        return nullptr;
    }
    // Looked up only after both waits, because the map can change while the lock is given up.
    // Callers on the same output share one device; after the default output changes, the next call
    // makes another entry under the new monitor's name.
    auto& entry = systemSounds_[sink.monitorName];
    if (!entry.device) {
        monitor.description.kind = DeviceKind::SystemSound;
        entry.device = PulseDevice::create(std::move(monitor.description), weak_from_this());
    }
    ++entry.uses;
    return entry.device;
}

void PulseContext::releaseSystemSoundDevice(const std::string& uniqueID) {
    Lock lock(*this);
    auto it = systemSounds_.find(uniqueID);
    // Balances one createSystemSoundDevice(). After two creations the count is 2: the first
    // release leaves 1 and keeps the device listed, the second reaches 0 and drops the entry.
    // Unknown ids are ignored.
    if (it != systemSounds_.end() && --it->second.uses <= 0) systemSounds_.erase(it);
}

std::optional<float> PulseContext::systemVolume() const {
    Lock lock(*this);
    if (!connected_) return std::nullopt;
    SinkQuery sink;
    sink.context = this;
    if (!await(pa_context_get_sink_info_by_name(context_, "@DEFAULT_SINK@", onQueriedSink, &sink)) || !sink.found)
        return std::nullopt;
    // PA_VOLUME_NORM is full volume: half of it gives 0.5, and an output amplified to one and a
    // half times it is reported as 1.0.
    return std::clamp(static_cast<float>(static_cast<double>(sink.volume) / PA_VOLUME_NORM), 0.0f, 1.0f);
}

void PulseContext::onContextState(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseContext*>(userdata);
    const pa_context_state_t state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) {
        self->connected_ = true;
    } else if (!PA_CONTEXT_IS_GOOD(state) && self->connected_) {
        // Done only for a connection that was once ready; a first attempt that fails is left to
        // start(), which reads the state itself. Clearing the flag first keeps a second bad state
        // from repeating the notices.
        self->connected_ = false;
        if (!self->lossLogged_) {
            self->lossLogged_ = true;
            pulseLog().log(brv::log::Level::Error, "Lost the connection to the sound server: " + self->lastError());
        }
        const auto lost = captureError(CaptureErrorDeviceFailed, "The connection to the sound server was lost.");
        // Two passes, so that every device is inactive before the first stream reports its error
        // and a handler looking for another device does not find one that is lost too.
        self->forEachDevice([&](const std::shared_ptr<PulseDevice>& device) {
            if (device->sourceVanished()) self->changes_->post(DeviceChange::Disconnected, device);
        });
        self->forEachDevice([&](const std::shared_ptr<PulseDevice>& device) { device->failStreams(lost); });
    }
    pa_threaded_mainloop_signal(self->mainloop_, 0);
}

void PulseContext::onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
    auto* self = static_cast<PulseContext*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto event = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    pa_operation* op = nullptr;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
        // The event carries just the index, so the details are asked for and arrive in
        // onSourceInfo(). Change events of a source are ignored.
        if (event == PA_SUBSCRIPTION_EVENT_NEW) op = pa_context_get_source_info_by_index(c, index, onSourceInfo, self);
        // A removed source can no longer be queried; its name comes from the index map instead.
        if (event == PA_SUBSCRIPTION_EVENT_REMOVE) self->sourceRemoved(index);
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // A server event may mean a new default source, so the name is read afresh.
        op = pa_context_get_server_info(c, onServerInfo, self);
    }
    // This gives back only our reference; the request goes on and its callback still comes.
    if (op) pa_operation_unref(op);
}

void PulseContext::onSourceInfo(pa_context* /*c*/, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseContext*>(userdata);
    if (eol == 0 && info) self->sourceSeen(*info);
    pa_threaded_mainloop_signal(self->mainloop_, 0);
}

void PulseContext::onServerInfo(pa_context* /*c*/, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<PulseContext*>(userdata);
    if (info) self->defaultSourceName_ = info->default_source_name ? info->default_source_name : "";
    pa_threaded_mainloop_signal(self->mainloop_, 0);
}

void PulseContext::sourceSeen(const pa_source_info& info) {
    // Monitors are recorded too, since a removal event must find the name of a system sound
    // device's source as well.
    sourceNames_[info.index] = info.name;
    if (info.monitor_of_sink != PA_INVALID_INDEX) {
        // Not a microphone; the computer's own sound when a device was made
        // on it.
        auto it = systemSounds_.find(info.name);
        if (it != systemSounds_.end() && it->second.device->sourceAppeared())
            changes_->post(DeviceChange::Connected, it->second.device);
        return;
    }
    // Devices are matched by name because an unplugged source comes back under a new index. Gone
    // as index 3 and back as index 9, it is the same device object, so holders of the old pointer
    // can use it again.
    for (const auto& device : microphones_) {
        if (device->uniqueID() == info.name) {
            if (device->sourceAppeared()) changes_->post(DeviceChange::Connected, device);
            return;
        }
    }
    PulseDevice::Description description;
    description.sourceName = info.name;
    description.localizedName = info.description ? info.description : info.name;
    description.modelID = modelIdentifier(info.proplist, info.driver, info.name);
    description.kind = DeviceKind::Microphone;
    description.sampleRate = static_cast<int>(info.sample_spec.rate);
    description.channels = info.sample_spec.channels;
    auto device = PulseDevice::create(std::move(description), weak_from_this());
    microphones_.push_back(device);
    changes_->post(DeviceChange::Connected, device);
}

void PulseContext::sourceRemoved(uint32_t index) {
    auto it = sourceNames_.find(index);
    if (it == sourceNames_.end()) return;
    // A copy, because erasing the entry destroys the string it refers to.
    const std::string name = it->second;
    sourceNames_.erase(it);
    sourceGone(name, disconnectedError());
}

void PulseContext::sourceGone(const std::string& name, const brv::Error& error) {
    auto device = deviceNamed(name);
    if (!device) return;
    // The notice goes out only on the change from active to inactive, while the streams are failed
    // in any case.
    if (device->sourceVanished()) changes_->post(DeviceChange::Disconnected, device);
    device->failStreams(error);
}

std::shared_ptr<PulseDevice> PulseContext::deviceNamed(const std::string& name) const {
    for (const auto& device : microphones_) {
        if (device->uniqueID() == name) return device;
    }
    auto it = systemSounds_.find(name);
    return it != systemSounds_.end() ? it->second.device : nullptr;
}

// `f` must not add or remove devices, as the containers are walked in place.
void PulseContext::forEachDevice(const std::function<void(const std::shared_ptr<PulseDevice>&)>& f) const {
    for (const auto& device : microphones_) f(device);
    for (const auto& [name, entry] : systemSounds_) f(entry.device);
}

void PulseContext::streamFailed(const std::shared_ptr<PulseRecordStream>& stream) {
    // Read before the next request, whose own outcome could replace the context's last error.
    const std::string reason = lastError();
    if (!connected_) {
        stream->fail(captureError(CaptureErrorDeviceFailed, "The connection to the sound server was lost."));
        return;
    }
    // The server ends a stream whose source goes before it reports the
    // source gone; asking for the source tells the two apart, so that the
    // device is inactive before its stream's error is heard.
    auto check = std::make_unique<FailureCheck>(FailureCheck{this, stream, reason});
    // Asked with a callback and not through await(), which gives up at once on the loop's thread.
    // The check lives on the heap, so its address stays good when `failing_` grows.
    pa_operation* op =
        pa_context_get_source_info_by_name(context_, stream->sourceName().c_str(), onFailedStreamSource, check.get());
    if (!op) {
        stream->fail(
            captureError(CaptureErrorDeviceFailed, "Recording from " + stream->sourceName() + " failed: " + reason));
        return;
    }
    pa_operation_unref(op);
    // Stored after the request was sent, which is in time: the answer cannot be delivered while
    // the lock is held.
    failing_.push_back(std::move(check));
}

void PulseContext::onFailedStreamSource(pa_context* /*c*/, const pa_source_info* info, int eol, void* userdata) {
    auto* check = static_cast<FailureCheck*>(userdata);
    // For a source that exists this runs twice, first with the info and then with the end mark;
    // for a missing one it runs once with an error. Only the last call decides.
    if (eol == 0 && info) {
        check->sourceFound = true;
        return;
    }
    PulseContext* self = check->context;
    auto it = std::find_if(self->failing_.begin(), self->failing_.end(),
                           [check](const auto& entry) { return entry.get() == check; });
    if (it == self->failing_.end()) return;
    // Ownership leaves the list before anything else is called, so the check and its stream stay
    // alive to the end of this function even if the list changes.
    std::unique_ptr<FailureCheck> owned = std::move(*it);
    self->failing_.erase(it);
    // An answer without an entry counts as a lost source: its device turns inactive and its
    // streams get the disconnect error ahead of the general failure below.
    if (!owned->sourceFound) self->sourceGone(owned->stream->sourceName(), disconnectedError());
    owned->stream->fail(captureError(CaptureErrorDeviceFailed,
                                     "Recording from " + owned->stream->sourceName() + " failed: " + owned->reason));
}

}  // namespace brv::capture
