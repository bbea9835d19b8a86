#pragma once

// Calls of the recorder web service that do not block: look up a writable
// folder or session, delete a session's server-side content. Calls start on
// a thread with a Qt event loop (the main thread) and answer on it, later,
// through their success or failure callback. Each call has a SOAP caller of
// its own, so calls never take each other's callbacks.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Groundwork/SOAP/ISoapCallback.h"
#include "Groundwork/SOAP/SoapParameter.h"
#include "base/Error.h"
#include "recorder/Models/SimpleSession.h"
#include "recorder/Models/SimpleSessionGroup.h"
#include "recorder/Services/BRVAsyncSoapOptions.h"

namespace groundwork {
class SimpleSoapCaller;
}

namespace brivaro {

class BRVRecorderClient : public groundwork::ISoapCallback {
public:
    using Failure = std::function<void(const brv::Error& error)>;
    // Names the site at the moment of each call; by default the setting "Server".
    using ServerProvider = std::function<std::string()>;

    explicit BRVRecorderClient(BRVAsyncSoapOptions options, ServerProvider server = nullptr);
    // Cancels the calls in flight: none of their callbacks runs.
    ~BRVRecorderClient() override;
    BRVRecorderClient(const BRVRecorderClient&) = delete;
    BRVRecorderClient& operator=(const BRVRecorderClient&) = delete;

    void fetchRecordableFolderForPublicId(const std::string& folderId,
                                          std::function<void(const SimpleSessionGroup&)> success, Failure failure);
    void fetchRecordableSessionForPublicId(const std::string& sessionId,
                                           std::function<void(const SimpleSession&)> success, Failure failure);
    void deleteSessionIfEmpty(const std::string& sessionId, std::function<void()> success, Failure failure);
    void deleteStreams(const std::vector<std::string>& streamIds, std::function<void()> success, Failure failure);
    void deleteEventTargets(const std::vector<std::string>& eventTargetIds, std::function<void()> success,
                            Failure failure);

    std::size_t callsInFlight() const { return callers_.size(); }

    void onSoapData(const groundwork::SoapDictionary& data, groundwork::ISoapCaller* caller,
                    const std::any& state) override;
    void onSoapError(const brv::Error& error, groundwork::ISoapCaller* caller, const std::any& state) override;

private:
    struct CallState {
        std::string methodName;
        std::function<void(const SimpleSessionGroup&)> folderSuccess;
        std::function<void(const SimpleSession&)> sessionSuccess;
        std::function<void()> success;
        Failure failure;
    };
    void send(const std::string& method, const std::string& parameterName, groundwork::SoapParameter value,
              CallState state);
    void refuseLater(Failure failure, brv::Error error);
    std::unique_ptr<groundwork::SimpleSoapCaller> takeCaller(groundwork::ISoapCaller* caller);

    BRVAsyncSoapOptions options_;
    ServerProvider server_;
    std::map<groundwork::ISoapCaller*, std::unique_ptr<groundwork::SimpleSoapCaller>> callers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brivaro
