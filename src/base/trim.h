// Surrounding ASCII white space dropped, as configuration values and the
// output of child processes carry it.
#pragma once

#include <string_view>

namespace tarn {

inline std::string_view trim(std::string_view s) {
    constexpr std::string_view kBlank = " \t\n\v\f\r";
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

}  // namespace tarn
