// What the proxy writes back to the box: its own refusals, and the head of
// the upstream's answer, framed for a connection that the proxy closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "credential_proxy/upstream.h"

namespace kvo::credential_proxy {

// "HTTP/1.1 {code} {reason}", Connection: close, Content-Length: 0.
std::string status_reply(std::uint16_t code, std::string_view reason);
// The status reply in one write; a write failure is ignored (the connection
// closes anyway).
void write_status(int fd, std::uint16_t code, std::string_view reason);

// Framing and hop-by-hop headers: the proxy frames the body itself, by
// closing the connection after it.
bool is_stripped_response_header(std::string_view name);

// The standard reason phrase, or empty for a code that has none.
std::string_view reason_phrase(unsigned code);

// The status line, every header the box may see (one line per value), and
// "Connection: close".
std::string response_head(unsigned code, const Headers& headers);

}  // namespace kvo::credential_proxy
