#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

// map: applies a function to every element in order. A function answers an
// optional; with skipNil an empty answer is left out, otherwise it stays as
// an empty optional so the result keeps the input's length.
template <typename T, typename F>
auto map(const std::vector<T>& list, F function, bool skipNil = false)
    -> std::vector<std::invoke_result_t<F, const T&>>
{
    std::vector<std::invoke_result_t<F, const T&>> result;
    result.reserve(list.size());
    for (const auto& element : list) {
        auto mapped = function(element);
        if (skipNil && !mapped) {
            continue;
        }
        result.push_back(std::move(mapped));
    }
    return result;
}
