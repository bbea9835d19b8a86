/*
 * Builds error values and turns them into text, with localizedDescription() supplying the sentence
 * that message() extends.
 */
#include "base/Error.h"

namespace brv {

Error::Error(std::string domain, long code, Details details)
    : domain_(std::move(domain)), code_(code), details_(std::move(details)) {}

Error::Error(std::string domain, long code, std::optional<std::string> description,
             std::optional<std::string> failureReason, Details details)
    : domain_(std::move(domain)),
      code_(code),
      details_(std::move(details)),
      description_(std::move(description)),
      failureReason_(std::move(failureReason)) {}

// The pointer refers into details_, so it lasts no longer than that entry; a missing key gives
// null.
const std::string* Error::detail(const std::string& key) const {
    auto it = details_.find(key);
    return it == details_.end() ? nullptr : &it->second;
}

std::string Error::localizedDescription() const {
    if (description_) return *description_;
    return "The operation couldn't be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::message() const {
    std::string m = localizedDescription();
    // An empty reason counts as none, so the text never ends in a bare ": ".
    if (failureReason_ && !failureReason_->empty()) m += ": " + *failureReason_;
    return m;
}

}  // namespace brv
