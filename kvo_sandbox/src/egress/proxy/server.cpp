#include "egress/proxy/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "egress/proxy/client.h"
#include "egress/proxy/socket.h"

namespace kvo {

namespace {

constexpr std::string_view unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

// Errors that concern one pending connection, not the listener.
bool is_transient_accept_error(int error) {
    switch (error) {
        case EAGAIN:
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

ProxyServer::ProxyServer(AllowList list, UniqueFd listener, std::uint16_t port, UniqueFd wake_read,
                         UniqueFd wake_write)
    : list_(std::move(list)),
      clients_([this](UniqueFd connection) { handle_proxy_client(std::move(connection), list_, tally_, clients_); }),
      listener_(std::move(listener)),
      port_(port),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {}

ProxyServer::~ProxyServer() {
    stopping_ = true;
    wake_write_.reset();
    if (accept_thread_.joinable()) accept_thread_.join();
    clients_.stop();
}

KvoResult<void> ProxyServer::start() {
    try {
        accept_thread_ = std::thread(&ProxyServer::accept_loop, this);
    } catch (const std::system_error& e) {
        return tl::unexpected(KvoError::io(SysError::from_errno(e.code().value())));
    }
    return {};
}

bool ProxyServer::wait_for_client() {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) >= 0) return !stopping_ && fds[1].revents == 0;
        if (errno != EINTR) return false;
    }
}

void ProxyServer::accept_loop() {
    while (wait_for_client()) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (is_transient_accept_error(errno)) continue;
            return;
        }
        if (stopping_) return;
        clients_.reap();
        if (!clients_.start(connection)) send_all(connection.get(), unavailable);
    }
}

}  // namespace kvo
