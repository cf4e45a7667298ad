// Conversions between IpAddress and the socket API, and the system resolver.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "kvo/egress/proxy.h"

namespace kvo {

struct SockAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

SockAddr to_sockaddr(const SocketAddress& address);

// The addresses the system resolver gives for (host, port), in its order;
// empty when resolution fails.
std::vector<IpAddress> resolve_host(const std::string& host, std::uint16_t port);

}  // namespace kvo
