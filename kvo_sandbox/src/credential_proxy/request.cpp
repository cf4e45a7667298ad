/*
 * Reads the request head the box sent. carries_token looks for the proxy token in either x-api-key
 * or an Authorization bearer header. parse_request splits out the method, the target, the headers
 * to forward and the body length. is_safe_target limits the target to a path on the upstream.
 * Lines are split on CRLF only, and the header block ends at the first empty line.
 */
#include "credential_proxy/request.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "kvo/error.h"
#include "support/ascii_text.h"

namespace kvo::credential_proxy {

namespace {

constexpr std::string_view white = " \t\n\v\f\r";

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The piece after the last CRLF is always added. So "GET / HTTP/1.1\r\nA: b\r\n\r\n" gives
    // four lines, the last two empty, and an empty head still gives one line.
    for (auto end = text.find("\r\n"); end != std::string_view::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// The header lines: after the request line, up to the first empty one.
std::vector<std::string_view> header_lines(const std::vector<std::string_view>& lines) {
    std::vector<std::string_view> headers;
    for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) headers.push_back(lines[i]);
    return headers;
}

// Compared in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
    // Unequal lengths return at once, so only the length, never the content, can show in the
    // timing.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool admits(std::string_view name, std::string_view value, std::string_view token) {
    if (name == "x-api-key") return same_secret(value, token);
    if (name != "authorization") return false;
    // The caller has already lowercased the name and trimmed the value. Only these two spellings
    // of the scheme are accepted, and the 7 bytes skipped below are the scheme and its space.
    if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return false;
    return same_secret(value.substr(7), token);
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    for (auto start = line.find_first_not_of(white); start != std::string_view::npos;
         start = line.find_first_not_of(white, start)) {
        const auto end = std::min(line.find_first_of(white, start), line.size());
        out.push_back(line.substr(start, end - start));
        start = end;
    }
    return out;
}

// An optional "+", then digits, no overflow.
std::optional<std::uint64_t> content_length_of(std::string_view value) {
    // One leading + is dropped, so "+12" gives 12. "", "-1", "1 2", "++1" and any value above
    // 2^64-1 (which from_chars reports as out of range) give nothing.
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

// Credentials, the Host, and whatever concerns this hop rather than the
// upstream: the proxy writes its own.
bool is_dropped_request_header(std::string_view lower_name) {
    constexpr std::array<std::string_view, 12> dropped = {
        "te",         "host",          "trailer",          "upgrade",           "x-api-key",          "connection",
        "keep-alive", "authorization", "content-length",   "proxy-connection",  "transfer-encoding",  "proxy-authorization"};
    return std::find(dropped.begin(), dropped.end(), lower_name) != dropped.end();
}

}  // namespace

bool carries_token(std::string_view head, std::string_view token) {
    // Without this check, an empty token would match an empty x-api-key header.
    if (token.empty()) return false;
    const std::string text = lossy_utf8(head);
    for (const auto line : header_lines(lines_of(text))) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = ascii_text::lower(ascii_text::trim(line.substr(0, colon)));
        if (admits(name, ascii_text::trim(line.substr(colon + 1)), token)) return true;
    }
    return false;
}

std::optional<ParsedReq> parse_request(std::string_view head) {
    const std::string text = lossy_utf8(head);
    const auto lines = lines_of(text);
    const auto request_line = words(lines.front());
    // lines always has at least one element, so front() is defined. Extra words after the version
    // are allowed.
    if (request_line.size() < 3 || !request_line[2].starts_with("HTTP/")) return std::nullopt;
    ParsedReq req{std::string(request_line[0]), std::string(request_line[1]), {}, 0};
    for (const auto line : header_lines(lines)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const auto name = ascii_text::trim(line.substr(0, colon));
        const auto value = ascii_text::trim(line.substr(colon + 1));
        const auto lower = ascii_text::lower(name);
        if (lower == "content-length") {
            const auto length = content_length_of(value);
            if (!length) return std::nullopt;
            // With several Content-Length headers, the last one wins. The header itself is still
            // kept out of the forwarded list, because it is on the dropped list.
            req.content_length = *length;
        }
        if (!is_dropped_request_header(lower)) req.headers.emplace_back(name, value);
    }
    return req;
}

bool is_safe_target(std::string_view target) {
    if (!target.starts_with('/') || target.starts_with("//")) return false;
    return std::none_of(target.begin(), target.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f || c == '\\';
    });
}

}  // namespace kvo::credential_proxy
