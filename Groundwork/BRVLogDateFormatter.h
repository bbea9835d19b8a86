#pragma once

// The log's time stamps live with the log itself, in platform/log; the
// foundation's name stays for its callers.

#include "log/LogDateFormatter.h"

namespace groundwork {

using BRVLogDateFormatter = brv::log::LogDateFormatter;

}  // namespace groundwork
