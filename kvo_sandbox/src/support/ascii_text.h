// support/: small pieces the library's tiers share (ASCII text, entropy,
// hashing, host environment names).
//
// ASCII text helpers shared by the policy checks.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace kvo::ascii_text {

// Strips the given characters (ASCII white space by default) from both ends.
inline std::string_view trim(std::string_view s, std::string_view chars = " \t\n\v\f\r") {
    const auto first = s.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

inline bool is_blank(std::string_view s) { return trim(s).empty(); }

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// True when any "/"-separated component is exactly "..".
inline bool has_dotdot_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// True when inner continues outer with a "/" (a path-component child as text).
inline bool is_below(std::string_view inner, std::string_view outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace kvo::ascii_text
