/*
 * Logs one line naming the failure and then the reply body between marker lines; an error of
 * another type or kind leaves the log untouched.
 */
#include "brivarod/ErrorResponseLog.h"

namespace brivarod {

void logErrorResponse(const Logger& log, const UploadError& error) {
    const auto* clientError = std::get_if<NetworkClientError>(&error);
    if (!clientError) return;
    if (clientError->kind == NetworkClientError::Kind::decodingError)
        log.logText(LogType::Error, "Decoding error: " + clientError->message);
    else if (clientError->kind == NetworkClientError::Kind::unsuccessfulResponseStatusCode)
        log.logText(LogType::Error, "HTTP status error: " + std::to_string(clientError->statusCode));
    else
        return;
    // Reached only by the two kinds above, since the else branch has returned.
    log.logText(LogType::Error, "****** Begin Response Payload ******");
    log.logData(redactForLog(clientError->body), LogType::Error);
    log.logText(LogType::Error, "****** End Response Payload ******");
}

}  // namespace brivarod
