#pragma once

#include <optional>
#include <string>

#include "recorder/Library/Entity.h"

namespace recorder {

// The manifest's texts of numbers and dates; an absent value gives "".
// Decimal text: the shortest text that reads back as the same number.
std::string decimalText(const std::optional<double>& value);
// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC.
std::string utcMillisecondsText(const std::optional<Entity::Date>& date);

}  // namespace recorder
