// Blocking stream-socket calls for the proxy, each retried on EINTR.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kvo/egress/proxy.h"
#include "kvo/unique_fd.h"

namespace kvo {

using Clock = std::chrono::steady_clock;

// What the proxy must read before it relays anything (a request head, a
// tunnel's opening) has to arrive within this time: a client that trickles
// bytes holds a connection slot no longer than one that sends nothing.
constexpr std::chrono::seconds client_read_timeout{30};

// A close-on-exec TCP socket for the address's family.
UniqueFd stream_socket_for(const SocketAddress& address);
bool connect_to(int fd, const SocketAddress& address);
// Waits until a byte can be read; false at the deadline or on an error.
bool wait_readable(int fd, Clock::time_point deadline);
// Reads a request head one byte at a time, so that nothing after it (a
// body, a tunnel's bytes) is consumed. Ends after the blank line, at the
// peer's end of stream, or one byte past `limit`; nothing on a read error or
// when client_read_timeout passes first.
std::optional<std::string> read_head(int fd, std::size_t limit);
// Writes everything; false when the peer is gone (never raises SIGPIPE).
bool send_all(int fd, std::string_view bytes);

}  // namespace kvo
