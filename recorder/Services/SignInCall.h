#pragma once

// One sign-in call as the coordinator prepares it on the main queue and a
// worker makes it: the way (saved cookies, password, launch link), the site,
// the user and the credential, and what came back.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/Error.h"
#include "recorder/Services/LoginResult.h"
#include "recorder/Services/MachineInfo.h"

namespace brivaro {

class RecorderService;

struct SignInCall {
    enum class Path { None, Cookie, Password, OAuth };
    Path path = Path::None;
    std::string server;
    std::string user;
    std::string credential;  // the prepared password text or the decoded launch link
};

struct SignInReply {
    std::optional<LoginResult> result;
    std::optional<brv::Error> failure;  // the call raised: no reply to apply
    std::shared_ptr<RecorderService> service;
};

// Makes the call (blocking; on a worker). With `trustRejected` the service
// trusts the one certificate its last failed call was shown.
std::shared_ptr<SignInReply> performSignInCall(const SignInCall& call, std::shared_ptr<RecorderService> service,
                                               bool trustRejected, const std::function<MachineInfo()>& machineInfo,
                                               const std::string& recorderVersion);

// The site as typed without "http://" or "https://" (any case) and without
// anything from the first "/" on.
std::string normalizedSite(const std::string& typed);

// The user a launch link signs in: "userkey", behind "<consumer>\" unless the
// consumer is the site's own; nothing without a user key.
std::optional<std::string> userNameOfLaunchLink(const std::string& link);

}  // namespace brivaro
