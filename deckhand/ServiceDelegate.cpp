/*
 * Maps connection ids to capture objects and reports each entry's opening and closing to the
 * termination object, when there is one, so that the two stay in balance.
 */
#include "deckhand/ServiceDelegate.h"

namespace keynote {

ServiceDelegate::ServiceDelegate(CaptureObjectFactory factory, AutomaticTermination* termination)
    : factory_(std::move(factory)), termination_(termination) {}

// Goes through connectionInvalidated() so that each object is stopped and each connection reported
// closed.
ServiceDelegate::~ServiceDelegate() {
    while (!connections_.empty()) connectionInvalidated(connections_.begin()->first);
}

void ServiceDelegate::acceptNewConnection(const std::string& connectionId,
                                          std::shared_ptr<KeynoteCaptureServiceDelegate> remote) {
    // A known id keeps its object; the new remote is dropped and nothing is counted twice.
    if (connections_.contains(connectionId)) return;
    connections_[connectionId] = factory_(std::move(remote));
    if (termination_) termination_->connectionOpened();
}

bool ServiceDelegate::hasConnection(const std::string& connectionId) const {
    return connections_.contains(connectionId);
}

KeynoteCaptureServiceProtocol* ServiceDelegate::exportedObject(const std::string& connectionId) const {
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? nullptr : it->second.get();
}

void ServiceDelegate::connectionInvalidated(const std::string& connectionId) {
    auto it = connections_.find(connectionId);
    if (it == connections_.end()) return;
    std::shared_ptr<CaptureObject> object = std::move(it->second);
    // The id may refer to this entry's own key, as it does from the destructor, so it must not be
    // read after the erase.
    connections_.erase(it);
    if (object) {
        // Taken away first, so that nothing the stopping reports is sent to the client.
        object->setDelegate(nullptr);
        object->stopDetectionAndCapture();
    }
    if (termination_) termination_->connectionClosed();
}

}  // namespace keynote
