// What may stand in an HTTP/1.1 message as it is written on the wire: a
// method or header name must be a token, and no header value may carry a
// line break or another control byte that would end or split the line.
#pragma once

#include <algorithm>
#include <string_view>

namespace kvo::credential_proxy {

inline bool is_token(std::string_view text) {
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               marks.find(c) != std::string_view::npos;
    });
}

// Tab and visible ASCII, plus bytes above 0x7F when `eight_bit`.
inline bool is_field_value(std::string_view text, bool eight_bit) {
    return std::all_of(text.begin(), text.end(), [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte < 0x7f) || (eight_bit && byte >= 0x80);
    });
}

}  // namespace kvo::credential_proxy
