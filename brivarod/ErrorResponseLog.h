#pragma once

// What the file and part uploaders log about a refused request beside the
// error itself.

#include "brivarod/Logger.h"
#include "brivarod/UploadErrors.h"

namespace brivarod {

// For an unreadable reply or an unsuccessful status: that fact and the reply
// body between "****** Begin Response Payload ******" and
// "****** End Response Payload ******", with request signatures removed (the
// store echoes them back in its error documents). Nothing for other errors.
void logErrorResponse(const Logger& log, const UploadError& error);

}  // namespace brivarod
