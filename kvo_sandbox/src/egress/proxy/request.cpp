#include "egress/proxy/request.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "support/ascii_text.h"
#include "kvo/error.h"

namespace kvo {

namespace {

constexpr std::string_view blanks = " \t\n\v\f\r";

// Cuts at the first newline and drops one trailing carriage return.
std::string_view first_line(std::string_view text) {
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Any run of blanks separates words. For example, "CONNECT  h:443 HTTP/1.1" gives "CONNECT" and
// "h:443".
std::vector<std::string_view> first_two_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = line.find_first_not_of(blanks);
    while (at != std::string_view::npos && words.size() < 2) {
        const auto end = std::min(line.find_first_of(blanks, at), line.size());
        words.push_back(line.substr(at, end - at));
        at = line.find_first_not_of(blanks, end);
    }
    return words;
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A single leading '+' is allowed. Out-of-range values fail in from_chars: "+8080" gives 8080,
// while "70000", "+" and "-1" give nothing.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint16_t port = 0;
    const auto* last = text.data() + text.size();
    if (text.empty() || !all_digits(text)) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), last, port);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return port;
}

std::optional<ProxyRequest> parse_connect(std::string_view target) {
    // Splits at the last colon, so "[::1]:443" gives host "[::1]". The host may be empty.
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(target.substr(colon + 1));
    if (!port) return std::nullopt;
    return ProxyRequest{true, std::string(target.substr(0, colon)), *port};
}

std::optional<ProxyRequest> parse_absolute(std::string_view target) {
    std::uint16_t port = 0;
    if (target.starts_with("http://")) {
        target.remove_prefix(7);
        port = 80;
    } else if (target.starts_with("https://")) {
        target.remove_prefix(8);
        port = 443;
    } else {
        return std::nullopt;
    }
    // The authority ends at the first slash.
    auto authority = target.substr(0, target.find('/'));
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && all_digits(authority.substr(colon + 1))) {
        const auto parsed = parse_port(authority.substr(colon + 1));
        if (!parsed) return std::nullopt;
        port = *parsed;
        authority = authority.substr(0, colon);
    }
    return ProxyRequest{false, std::string(authority), port};
}

}  // namespace

std::optional<ProxyRequest> parse_proxy_request(std::string_view head) {
    const std::string text = lossy_utf8(head);
    const auto words = first_two_words(first_line(text));
    if (words.size() < 2) return std::nullopt;
    // The method is matched case-insensitively.
    if (ascii_text::lower(words[0]) == "connect") return parse_connect(words[1]);
    return parse_absolute(words[1]);
}

}  // namespace kvo
