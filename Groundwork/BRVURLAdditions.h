#pragma once

#include <optional>
#include <string>

#include "base/Url.h"

namespace groundwork {

// Sign-in and launch-link URLs of the site.

// https://<host>/Brivaro/Pages/Auth/Login.aspx?ReturnUrl=<the https URL of
// /Brivaro/Pages/Recorder/LaunchRecorder.aspx on the same host>, the value
// encoded as one query value. The host may carry a port ("host:8443",
// "[::1]:8443"). Nothing for no host, an empty one, or one that is not a host.
std::optional<brv::Url> logInUrlWithHost(const std::optional<std::string>& host);

// A launch link with its Base64 query decoded: the text up to the first "?",
// "?", then the query's bytes (characters outside the Base64 alphabet
// ignored) read as ASCII. Nothing when there is no query, it does not decode
// to ASCII, or the result is not a URL.
std::optional<brv::Url> urlWithDecodedParameters(const brv::Url& url);

// The site's base: scheme "://" host (and ":port" when the URL has one), then
// "/Brivaro" when the first path component is "Brivaro" and "/Pages" when
// the next one is "Pages".
std::string urlStem(const brv::Url& url);

// The URL in the query parameter "ReturnURL" (exactly this case) with its
// percent escapes removed; nothing when absent or not a URL. Logs the names
// of the query's parameters (their values may carry credentials).
std::optional<brv::Url> returnUrl(const brv::Url& url);

// True when the path is the site's sign-in redirect page.
bool isAuthRedirect(const brv::Url& url);

}  // namespace groundwork
