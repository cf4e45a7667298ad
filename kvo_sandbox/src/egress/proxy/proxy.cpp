#include "kvo/egress/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "egress/proxy/server.h"

namespace kvo {

namespace {

KvoError last_io_error() { return KvoError::io(SysError::last()); }

tl::expected<UniqueFd, SysError> listen_loopback(std::uint16_t port) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return tl::unexpected(SysError::last());
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0)
        return tl::unexpected(SysError::last());
    return listener;
}

KvoResult<std::uint16_t> listening_port(int fd) {
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0)
        return tl::unexpected(last_io_error());
    if (listening == 0)
        return tl::unexpected(KvoError::io(SysError::from_message("the egress proxy's socket is not listening")));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return tl::unexpected(last_io_error());
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return tl::unexpected(KvoError::io(SysError::from_message("the egress proxy's socket is not a TCP socket")));
}

// The accept thread polls the listener, so accept itself must never block;
// the box must not inherit the listener.
KvoResult<void> prepare_listener(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return tl::unexpected(last_io_error());
    return {};
}

}  // namespace

ProxyHandle::ProxyHandle(std::unique_ptr<ProxyServer> server) : server_(std::move(server)) {}
ProxyHandle::ProxyHandle(ProxyHandle&&) noexcept = default;
ProxyHandle& ProxyHandle::operator=(ProxyHandle&&) noexcept = default;
ProxyHandle::~ProxyHandle() = default;

std::uint16_t ProxyHandle::port() const { return server_->port(); }
EgressSummary ProxyHandle::egress_summary() const { return server_->summary(); }

KvoResult<ProxyHandle> serve_proxy(AllowList list, UniqueFd listener) {
    const auto port = listening_port(listener.get());
    if (!port) return tl::unexpected(port.error());
    if (auto prepared = prepare_listener(listener.get()); !prepared) return tl::unexpected(prepared.error());
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return tl::unexpected(last_io_error());
    auto server = std::make_unique<ProxyServer>(std::move(list), std::move(listener), *port, UniqueFd(wake[0]),
                                                UniqueFd(wake[1]));
    if (auto started = server->start(); !started) return tl::unexpected(started.error());
    return ProxyHandle(std::move(server));
}

KvoResult<ProxyHandle> spawn_proxy_on(AllowList list, std::optional<std::uint16_t> pinned_port) {
    if (pinned_port) {
        auto pinned = listen_loopback(*pinned_port);
        if (pinned) return serve_proxy(std::move(list), std::move(*pinned));
        fmt::print(stderr,
                   "note: egress proxy could not take this box's pinned port {} ({}); using an ephemeral one — a "
                   "browser left running by an earlier run will report ERR_PROXY_CONNECTION_FAILED until it is "
                   "restarted\n",
                   *pinned_port, pinned.error().display());
    }
    auto ephemeral = listen_loopback(0);
    if (!ephemeral) return tl::unexpected(KvoError::io(ephemeral.error()));
    return serve_proxy(std::move(list), std::move(*ephemeral));
}

}  // namespace kvo
