#pragma once

#include <optional>
#include <string>
#include <vector>

namespace groundwork {

// The process's command line, program name first: the running
// QCoreApplication's arguments, or /proc/self/cmdline before there is one.
std::vector<std::string> processArguments();

// The argument after the first "-p", as written (not resolved); nothing when
// there is no "-p" or it is the last argument.
std::optional<std::string> resolvedPath(const std::vector<std::string>& arguments = processArguments());

}  // namespace groundwork
