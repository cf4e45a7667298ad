/*
 * Builds the bytes the proxy writes back to the box: a bodiless status reply for its own refusals,
 * and the status line and headers of the upstream's answer. Both end with Connection: close. The
 * relayed head carries no length or transfer framing, so the box only learns where the body ends
 * when the proxy closes the connection.
 */
#include "credential_proxy/relay.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "credential_proxy/http_syntax.h"
#include "egress/proxy/socket.h"
#include "support/ascii_text.h"

namespace kvo::credential_proxy {

std::string status_reply(std::uint16_t code, std::string_view reason) {
    // Content-Length 0 tells the box the reply has no body, even before the connection closes.
    return fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", code, reason);
}

void write_status(int fd, std::uint16_t code, std::string_view reason) {
    (void)send_all(fd, status_reply(code, reason));
}

// The name is lowercased before the lookup, so Content-Length and CONTENT-LENGTH are both
// stripped.
bool is_stripped_response_header(std::string_view name) {
    constexpr std::array<std::string_view, 7> stripped = {"trailer",          "upgrade",          "connection",
                                                          "keep-alive",       "content-length",   "proxy-connection",
                                                          "transfer-encoding"};
    return std::find(stripped.begin(), stripped.end(), ascii_text::lower(name)) != stripped.end();
}

// This is a linear search of the table. A code missing from it, such as 299, gives an empty phrase
// and the status line "HTTP/1.1 299 " with a trailing space.
std::string_view reason_phrase(unsigned code) {
    static constexpr std::pair<unsigned, std::string_view> phrases[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
        {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
        {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
        {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    const auto found = std::find_if(std::begin(phrases), std::end(phrases), [&](const auto& p) { return p.first == code; });
    return found == std::end(phrases) ? std::string_view() : found->second;
}

std::string response_head(unsigned code, const Headers& headers) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", code, reason_phrase(code));
    for (const auto& [name, value] : headers) {
        // The box reads these lines: none may end early or smuggle another.
        if (is_stripped_response_header(name) || !is_token(name) || !is_field_value(value, false)) continue;
        head += fmt::format("{}: {}\r\n", name, value);
    }
    // The blank line ends the head; the body then follows as raw bytes until the connection
    // closes.
    return head + "Connection: close\r\n\r\n";
}

}  // namespace kvo::credential_proxy
