#pragma once

// Finding and creating the program's standard directories.

#include <optional>
#include <string>

#include "base/Error.h"

namespace groundwork {

enum class BRVSearchPathDirectory { ApplicationSupport };
enum class BRVSearchPathDomain { User };

// The user's Application Support directory (XDG data home) with the path
// component appended, created with all missing parents (mode 0700). An
// existing directory counts as success.
// Success: the path, *error cleared. No base directory: nothing, *error
// cleared. Creation failed: nothing, *error set to the system's error.
// The component must stay inside the base: "..", "." and absolute paths are
// refused with EINVAL.
std::optional<std::string> findOrCreateDirectory(BRVSearchPathDirectory directory, BRVSearchPathDomain domain,
                                                 const std::optional<std::string>& appendPathComponent,
                                                 brv::Error* error);

}  // namespace groundwork
