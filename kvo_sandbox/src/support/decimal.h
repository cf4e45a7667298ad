// A whole text as a decimal number: no sign, no blanks, nothing after it,
// and within the type's range.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace kvo {

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() == '-' || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace kvo
