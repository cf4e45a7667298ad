/*
 * Converts between IpAddress and the socket API's address structures, and wraps the system
 * resolver. IpAddress values come from text, from a socket address, or from getaddrinfo results.
 * to_sockaddr turns an address and a port into something a socket call can use. resolve_host
 * returns only IPv4 and IPv6 results, keeping the resolver's order.
 */
#include "egress/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

namespace kvo {

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
    IpAddress ip;
    std::copy(octets.begin(), octets.end(), ip.bytes.begin());
    return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // The C parser would stop at a NUL and judge only the text before it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string z(text);
    // The family is not set here, so a V4 result relies on the default family of IpAddress.
    IpAddress ip;
    if (::inet_pton(AF_INET, z.c_str(), ip.bytes.data()) == 1) return ip;
    // The family is set before the second parse, because a successful IPv6 parse returns this same
    // object.
    ip.family = Family::V6;
    if (::inet_pton(AF_INET6, z.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    // The buffer is zeroed, so the result is an empty string if inet_ntop writes nothing.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
    return text;
}

// The storage is zero-initialised, so the unused fields stay zero. The port is converted to
// network order. The length is set to the size of the matching structure, for callers to pass with
// get().
SockAddr to_sockaddr(const SocketAddress& address) {
    SockAddr out;
    if (address.ip.family == IpAddress::Family::V4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(address.port);
        std::memcpy(&in->sin_addr, address.ip.bytes.data(), 4);
        out.length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        std::memcpy(&in6->sin6_addr, address.ip.bytes.data(), 16);
        out.length = sizeof(sockaddr_in6);
    }
    return out;
}

namespace {

std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
    IpAddress ip;
    if (sa->sa_family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        return ip;
    }
    if (sa->sa_family == AF_INET6) {
        ip.family = IpAddress::Family::V6;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

}  // namespace

std::vector<IpAddress> resolve_host(const std::string& host, std::uint16_t port) {
    // A NUL would make the resolver look up a shorter name than the one judged.
    if (host.find('\0') != std::string::npos) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The port is passed as the service string, so each result's sockaddr carries it; only the
    // addresses are kept from those results.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    // freeaddrinfo runs on every return after a successful lookup.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<IpAddress> addresses;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next)
        if (auto ip = from_sockaddr(ai->ai_addr)) addresses.push_back(*ip);
    return addresses;
}

}  // namespace kvo
