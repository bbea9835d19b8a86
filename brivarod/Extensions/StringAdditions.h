#pragma once

// Text helpers shared by the daemon's networking and logging.

#include <optional>
#include <string>

namespace brivarod {

// The URL without its query and fragment: signed URLs carry their credentials
// there, so this is the only form in which a URL may reach a log.
std::string urlWithoutQuery(const std::string& url);

// The first capture group of the first match of `pattern` in `text`
// (ECMAScript syntax), or the whole match when the pattern has no group.
std::optional<std::string> matches(const std::string& text, const std::string& pattern);

}  // namespace brivarod
