#pragma once

// Asks the server's auth service for an address that opens a site page in the
// signed-in user's name. The call carries the site's sign-in cookie from the
// application's cookie storage. Calls start on a thread with a Qt event loop (the
// main thread) and answer on it, later.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Groundwork/SOAP/ISoapCallback.h"
#include "base/Error.h"
#include "recorder/Services/BRVAsyncSoapOptions.h"

namespace groundwork {
class SimpleSoapCaller;
}

namespace brivaro {

class BRVAuthClient : public groundwork::ISoapCallback {
public:
    // Nothing when the reply's text is not a URL.
    using Success = std::function<void(const std::optional<std::string>& signedUrl)>;
    using Failure = std::function<void(const brv::Error& error)>;
    // The signed-in site (the sign-in coordinator's `server`) at each call.
    using ServerProvider = std::function<std::string()>;

    BRVAuthClient(ServerProvider server, BRVAsyncSoapOptions options);
    // Cancels the calls in flight: none of their callbacks runs.
    ~BRVAuthClient() override;
    BRVAuthClient(const BRVAuthClient&) = delete;
    BRVAuthClient& operator=(const BRVAuthClient&) = delete;

    // `pageUrl` is the page's absolute address.
    void fetchSignedUrlForUrl(const std::string& pageUrl, Success success, Failure failure);

    std::size_t callsInFlight() const { return callers_.size(); }

    void onSoapData(const groundwork::SoapDictionary& data, groundwork::ISoapCaller* caller,
                    const std::any& state) override;
    void onSoapError(const brv::Error& error, groundwork::ISoapCaller* caller, const std::any& state) override;

private:
    struct CallState {
        Success success;
        Failure failure;
    };
    std::unique_ptr<groundwork::SimpleSoapCaller> takeCaller(groundwork::ISoapCaller* caller);

    ServerProvider server_;
    BRVAsyncSoapOptions options_;
    std::map<groundwork::ISoapCaller*, std::unique_ptr<groundwork::SimpleSoapCaller>> callers_;
};

}  // namespace brivaro
