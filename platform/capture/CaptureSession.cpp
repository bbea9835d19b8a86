/*
 * Connects capture devices to data outputs and runs one stream for each connection. Inputs and
 * outputs must be added before they can be connected; connections made while the session runs
 * start at once, others wait for startRunning(). Samples go from the device's stream straight to
 * the output's deliver(), without passing through the session. Failures to start and later stream
 * errors both go to the runtime error listeners. Methods ending in "Locked" expect the caller to
 * hold the mutex.
 */
#include "capture/CaptureSession.h"

#include <algorithm>

namespace brv::capture {

// The list is shared because stream error callbacks hold it too, so an error can still be posted
// after the session is gone.
CaptureSession::CaptureSession() : runtimeErrors_(std::make_shared<NoticeList<brv::Error>>()) {}

CaptureSession::~CaptureSession() { stopRunning(); }

bool CaptureSession::hasInputLocked(const CaptureDevicePtr& device) const {
    return std::find(inputs_.begin(), inputs_.end(), device) != inputs_.end();
}

bool CaptureSession::hasOutputLocked(const CaptureDataOutputPtr& output) const {
    return std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end();
}

bool CaptureSession::isConnectedLocked(const CaptureDataOutputPtr& output) const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [&](const Connection& c) { return c.output == output; });
}

bool CaptureSession::canAddInput(const CaptureDevicePtr& device) const {
    std::lock_guard lock(mutex_);
    // The device's own mutex is taken inside active() while the session's is held, so the lock
    // order is session first, then device.
    return device && device->active() && !hasInputLocked(device);
}

bool CaptureSession::addInput(const CaptureDevicePtr& device) {
    if (!canAddInput(device)) return false;
    std::lock_guard lock(mutex_);
    inputs_.push_back(device);
    return true;
}

void CaptureSession::removeInput(const CaptureDevicePtr& device) {
    // Streams are moved out under the mutex and stopped after it is released. Stopping can wait
    // for a sample under way, and other session calls should not be held up by that.
    std::vector<std::unique_ptr<CaptureStream>> stopping;
    {
        std::lock_guard lock(mutex_);
        inputs_.erase(std::remove(inputs_.begin(), inputs_.end(), device), inputs_.end());
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->input == device) {
                if (it->stream) stopping.push_back(std::move(it->stream));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& stream : stopping) stream->stop();
}

std::vector<CaptureDevicePtr> CaptureSession::inputs() const {
    std::lock_guard lock(mutex_);
    return inputs_;
}

bool CaptureSession::canAddOutput(const CaptureDataOutputPtr& output) const {
    std::lock_guard lock(mutex_);
    return output && !hasOutputLocked(output);
}

bool CaptureSession::addOutput(const CaptureDataOutputPtr& output, bool connectAutomatically) {
    if (!canAddOutput(output)) return false;
    std::lock_guard lock(mutex_);
    outputs_.push_back(output);
    if (!connectAutomatically) return true;
    // Automatic connection picks the first input of the right medium that feeds no output yet.
    // With two microphones, the first in use, a new audio output gets the second. If none is free
    // the output is still added, unconnected, and the result is true.
    for (const auto& input : inputs_) {
        if (!input->hasMediaType(output->mediaType())) continue;
        const bool used = std::any_of(connections_.begin(), connections_.end(),
                                      [&](const Connection& c) { return c.input == input; });
        if (used) continue;
        connections_.push_back({input, output, nullptr});
        if (running_) startConnectionLocked(connections_.back());
        break;
    }
    return true;
}

void CaptureSession::removeOutput(const CaptureDataOutputPtr& output) {
    std::vector<std::unique_ptr<CaptureStream>> stopping;
    {
        std::lock_guard lock(mutex_);
        outputs_.erase(std::remove(outputs_.begin(), outputs_.end(), output), outputs_.end());
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (it->output == output) {
                if (it->stream) stopping.push_back(std::move(it->stream));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& stream : stopping) stream->stop();
}

std::vector<CaptureDataOutputPtr> CaptureSession::outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
}

// An output takes at most one connection, while an input may feed several outputs, so just the
// output is checked for an existing one.
bool CaptureSession::canAddConnection(const CaptureDevicePtr& input, const CaptureDataOutputPtr& output) const {
    std::lock_guard lock(mutex_);
    return input && output && hasInputLocked(input) && hasOutputLocked(output) &&
           input->hasMediaType(output->mediaType()) && !isConnectedLocked(output);
}

bool CaptureSession::addConnection(const CaptureDevicePtr& input, const CaptureDataOutputPtr& output) {
    if (!canAddConnection(input, output)) return false;
    std::lock_guard lock(mutex_);
    connections_.push_back({input, output, nullptr});
    if (running_) startConnectionLocked(connections_.back());
    return true;
}

void CaptureSession::startConnectionLocked(Connection& connection) {
    auto errors = runtimeErrors_;
    // The stream holds the output weakly: it does not prolong the output's life, and samples that
    // arrive after the output is gone are dropped.
    std::weak_ptr<CaptureDataOutput> output = connection.output;
    brv::Error error;
    connection.stream = connection.input->startStream(
        connection.output->request(),
        [output](media::SampleBufferPtr sample) {
            if (auto o = output.lock()) o->deliver(std::move(sample));
        },
        [errors](const brv::Error& e) { errors->post(e); }, &error);
    // A failed start leaves the connection in place without a stream, so stopping and starting the
    // session tries it again.
    if (!connection.stream) errors->post(error);
}

void CaptureSession::startRunning() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    // Set before the streams start and kept even if some fail, so isRunning() tells that the
    // session was started, not that samples flow.
    running_ = true;
    for (auto& connection : connections_) startConnectionLocked(connection);
}

void CaptureSession::stopRunning() {
    std::vector<std::unique_ptr<CaptureStream>> stopping;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        // Connections stay and just lose their streams, so startRunning() can open them again. A
        // repeated stop finds no streams and does nothing.
        for (auto& connection : connections_) {
            if (connection.stream) stopping.push_back(std::move(connection.stream));
        }
    }
    for (auto& stream : stopping) stream->stop();
}

bool CaptureSession::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

int CaptureSession::addRuntimeErrorListener(dispatch::Queue& queue, std::function<void(const brv::Error&)> listener) {
    return runtimeErrors_->add(queue, std::move(listener));
}

void CaptureSession::removeRuntimeErrorListener(int token) { runtimeErrors_->remove(token); }

}  // namespace brv::capture
