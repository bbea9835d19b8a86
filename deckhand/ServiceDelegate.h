#pragma once

// The service's side of its connections: one capture object per client
// connection, made when the client first calls, and dropped when the
// connection is invalidated (the client disconnects or leaves the bus),
// after it has lost its delegate and stopped its detection. Nothing is
// shared between connections but the program itself.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "deckhand/AutomaticTermination.h"
#include "deckhand/KeynoteCaptureServiceProtocol.h"

namespace keynote {

// What a connection exports: the protocol, and a delegate that can be taken
// away, after which nothing more is sent.
class CaptureObject : public KeynoteCaptureServiceProtocol {
public:
    virtual void setDelegate(std::shared_ptr<KeynoteCaptureServiceDelegate> delegate) = 0;
};

class ServiceDelegate {
public:
    // Makes the capture object of a new connection; none when it cannot be
    // made, in which case the connection is still accepted and its calls do nothing.
    using CaptureObjectFactory =
        std::function<std::shared_ptr<CaptureObject>(std::shared_ptr<KeynoteCaptureServiceDelegate> remote)>;

    // Owned by the main queue, like the capture objects.
    ServiceDelegate(CaptureObjectFactory factory, AutomaticTermination* termination);
    ~ServiceDelegate();

    // Accepts a connection: its capture object is made with `remote` as delegate.
    void acceptNewConnection(const std::string& connectionId, std::shared_ptr<KeynoteCaptureServiceDelegate> remote);
    bool hasConnection(const std::string& connectionId) const;
    // The connection's capture object; none for an unknown connection or one without.
    KeynoteCaptureServiceProtocol* exportedObject(const std::string& connectionId) const;
    void connectionInvalidated(const std::string& connectionId);
    size_t connectionCount() const { return connections_.size(); }

private:
    CaptureObjectFactory factory_;
    AutomaticTermination* termination_;
    std::map<std::string, std::shared_ptr<CaptureObject>> connections_;
};

}  // namespace keynote
