#pragma once

#include <functional>
#include <type_traits>
#include <vector>

namespace groundwork {

// A new vector of the transform's results, one per element, in order.
template <typename T, typename Transform>
auto arrayByMappingWithTransform(const std::vector<T>& array, Transform&& transform)
    -> std::vector<std::decay_t<std::invoke_result_t<Transform&, const T&>>> {
    std::vector<std::decay_t<std::invoke_result_t<Transform&, const T&>>> result;
    result.reserve(array.size());
    for (const T& element : array) result.push_back(std::invoke(transform, element));
    return result;
}

}  // namespace groundwork
