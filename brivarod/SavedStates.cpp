/*
 * Supplies the callbacks that savedStateReader hands to the shared state-machine scaffold, so that
 * it reads states from JSON objects and logs refusals to the daemon's log, and gives retry timers
 * their clock.
 */
#include "brivarod/SavedStates.h"

#include "Groundwork/BRVAssert.h"
#include "brivarod/Extensions/JsonReading.h"
#include "brivarod/Logger.h"

namespace brivarod {

std::optional<std::string> readSavedStateName(const QJsonObject& object, std::string* error) {
    return readString(object, "name", error);
}

std::optional<QJsonObject> readSavedNestedState(const QJsonObject& object, const char* key, std::string* error) {
    return readObject(object, key, error);
}

void logSavedStateTooDeep(const char* stateType) {
    daemonLogger().log(LogType::Error, "Refused a saved %s nested more than %d levels deep", stateType,
                       machine::kMaximumSavedNesting);
}

brv::Clock& retryClock(const std::optional<UploadContext>& context) {
    BRV_ASSERT(context && context->clock, "A retry needs the daemon's clock from the upload context");
    // The reference does not keep the clock alive, so it must not be used after the clock is gone.
    return *context->clock;
}

}  // namespace brivarod
