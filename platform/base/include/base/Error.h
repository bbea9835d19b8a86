#pragma once

#include <map>
#include <optional>
#include <string>

namespace brv {

// An error value: a text domain, an integer code and a dictionary of details.
// Detail values are byte strings (UTF-8 text in all but a few cases, such as the
// raw reply bytes that a failed SOAP parse carries).
class Error {
public:
    using Details = std::map<std::string, std::string>;

    Error() = default;
    Error(std::string domain, long code, Details details = {});
    Error(std::string domain, long code, std::optional<std::string> description,
          std::optional<std::string> failureReason, Details details = {});

    const std::string& domain() const { return domain_; }
    long code() const { return code_; }
    const Details& details() const { return details_; }
    Details& details() { return details_; }
    const std::string* detail(const std::string& key) const;

    // The text shown to a person: the description given at creation, or a
    // generic text naming domain and code.
    std::string localizedDescription() const;
    const std::optional<std::string>& localizedFailureReason() const { return failureReason_; }
    void setLocalizedDescription(std::optional<std::string> d) { description_ = std::move(d); }
    void setLocalizedFailureReason(std::optional<std::string> r) { failureReason_ = std::move(r); }

    // Description and failure reason in one line, for logs.
    std::string message() const;

    bool operator==(const Error&) const = default;

private:
    std::string domain_;
    long code_ = 0;
    Details details_;
    std::optional<std::string> description_;
    std::optional<std::string> failureReason_;
};

// Sets *out when the caller asked for the error; the usual shape of an
// `Error*` out-parameter.
inline void assignError(Error* out, Error e) {
    if (out) *out = std::move(e);
}

}  // namespace brv
