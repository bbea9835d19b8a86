#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace groundwork {

// A number parameter together with the type it was stored as: the envelope
// writes each type differently.
class SoapNumber {
public:
    enum class Kind { Int32, Double, Int64, Bool, Float };

    static SoapNumber int32(std::int32_t value) { return SoapNumber(Kind::Int32, value); }
    static SoapNumber fromDouble(double value) { return SoapNumber(Kind::Double, value); }
    static SoapNumber int64(std::int64_t value) { return SoapNumber(Kind::Int64, value); }
    static SoapNumber boolean(bool value) { return SoapNumber(Kind::Bool, value); }
    static SoapNumber fromFloat(float value) { return SoapNumber(Kind::Float, value); }

    Kind kind() const { return kind_; }
    // The decimal text: integers in full, doubles and floats in their shortest
    // form that reads back to the same value, booleans as 1 or 0.
    std::string text() const;

    bool operator==(const SoapNumber&) const = default;

private:
    using Storage = std::variant<std::int32_t, double, std::int64_t, bool, float>;
    SoapNumber(Kind kind, Storage value) : kind_(kind), value_(value) {}

    Kind kind_;
    Storage value_;
};

}  // namespace groundwork
