#pragma once

#include <string>
#include <vector>

namespace groundwork {

// Fills a localized format whose placeholders are "%@" (taken in order) or
// "%N$@" (the N-th argument, so translations may reorder them); "%%" is a
// percent sign. A placeholder without an argument becomes empty text.
std::string fillLocalizedFormat(const std::string& format, const std::vector<std::string>& arguments);

}  // namespace groundwork
