// Blocking stream-socket calls for the proxy, each retried on EINTR.
#pragma once

#include <string_view>

#include "kvo/egress_proxy.h"
#include "kvo/unique_fd.h"

namespace kvo {

// A close-on-exec TCP socket for the address's family.
UniqueFd stream_socket_for(const SocketAddress& address);
bool connect_to(int fd, const SocketAddress& address);
// Writes everything; false when the peer is gone (never raises SIGPIPE).
bool send_all(int fd, std::string_view bytes);

}  // namespace kvo
