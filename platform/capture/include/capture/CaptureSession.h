#pragma once

// A capture session: device inputs connected to data outputs, started and
// stopped together. A connection that fails while running is reported as a
// runtime error to the session's listeners.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Error.h"
#include "capture/CaptureDataOutput.h"
#include "capture/CaptureDevice.h"
#include "capture/NoticeList.h"

namespace brv::capture {

class CaptureSession {
public:
    CaptureSession();
    ~CaptureSession();  // stops running
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    // A device can be an input once; it must be active.
    bool canAddInput(const CaptureDevicePtr& device) const;
    bool addInput(const CaptureDevicePtr& device);
    void removeInput(const CaptureDevicePtr& device);
    std::vector<CaptureDevicePtr> inputs() const;

    bool canAddOutput(const CaptureDataOutputPtr& output) const;
    // With automatic connections the output is connected to the first input
    // of its media type that no other output uses.
    bool addOutput(const CaptureDataOutputPtr& output, bool connectAutomatically = true);
    void removeOutput(const CaptureDataOutputPtr& output);
    std::vector<CaptureDataOutputPtr> outputs() const;

    // An explicit connection: both must be in the session, of one media type,
    // and the output not yet connected.
    bool canAddConnection(const CaptureDevicePtr& input, const CaptureDataOutputPtr& output) const;
    bool addConnection(const CaptureDevicePtr& input, const CaptureDataOutputPtr& output);

    // Opens a stream for every connection. A connection that cannot start is a
    // runtime error; the others run.
    void startRunning();
    // Once it returns no output is handed another sample by this session.
    void stopRunning();
    bool isRunning() const;

    int addRuntimeErrorListener(dispatch::Queue& queue, std::function<void(const brv::Error&)> listener);
    void removeRuntimeErrorListener(int token);

private:
    struct Connection {
        CaptureDevicePtr input;
        CaptureDataOutputPtr output;
        std::unique_ptr<CaptureStream> stream;
    };
    bool hasInputLocked(const CaptureDevicePtr& device) const;
    bool hasOutputLocked(const CaptureDataOutputPtr& output) const;
    bool isConnectedLocked(const CaptureDataOutputPtr& output) const;
    void startConnectionLocked(Connection& connection);

    mutable std::mutex mutex_;
    std::vector<CaptureDevicePtr> inputs_;
    std::vector<CaptureDataOutputPtr> outputs_;
    std::vector<Connection> connections_;
    bool running_ = false;
    std::shared_ptr<NoticeList<brv::Error>> runtimeErrors_;
};

}  // namespace brv::capture
