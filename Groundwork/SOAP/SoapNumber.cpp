/*
 * Writes a typed number as the text an envelope carries, choosing the conversion by the stored
 * kind.
 */
#include "Groundwork/SOAP/SoapNumber.h"

#include <charconv>

namespace groundwork {

namespace {

template <typename T>
std::string shortest(T value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

}  // namespace

std::string SoapNumber::text() const {
    switch (kind_) {
    case Kind::Int32: return std::to_string(std::get<std::int32_t>(value_));
    case Kind::Int64: return std::to_string(std::get<std::int64_t>(value_));
    case Kind::Bool: return std::get<bool>(value_) ? "1" : "0";
    case Kind::Double: return shortest(std::get<double>(value_));
    // Kept as a float: 0.1f gives 0.1 here, while widening it to double first would give
    // 0.10000000149011612.
    case Kind::Float: return shortest(std::get<float>(value_));
    }
    return {};
}

}  // namespace groundwork
