/*
 * Runs a loopback TCP listener with one accept thread that hands each connection to ProxyClients.
 * The thread polls the listener together with a wake pipe. The destructor closes the pipe's write
 * end, which ends the poll. It then joins the accept thread before stopping the clients, so no new
 * client starts during the stop. listen_loopback creates listeners. serve validates a listener and
 * starts the thread.
 */
#include "egress/proxy/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "egress/proxy/socket.h"

namespace kvo {

namespace {

KvoError last_io_error() { return KvoError::io(SysError::last()); }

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

// Checks that the socket is listening before reading its bound port, whether the socket is IPv4 or
// IPv6.
KvoResult<std::uint16_t> listening_port(int fd, std::string_view name) {
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0)
        return tl::unexpected(last_io_error());
    if (listening == 0)
        return tl::unexpected(KvoError::io(SysError::from_message(fmt::format("the {}'s socket is not listening", name))));
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return tl::unexpected(last_io_error());
    if (bound.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
    return tl::unexpected(KvoError::io(SysError::from_message(fmt::format("the {}'s socket is not a TCP socket", name))));
}

// The accept thread polls the listener, so accept itself must never block;
// the box must not inherit the listener.
KvoResult<void> prepare_listener(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Listener setup fails on the first failing fcntl call.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return tl::unexpected(last_io_error());
    return {};
}

}  // namespace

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

// The steps run in order: check the listener, make it non-blocking, create the wake pipe,
// construct, then start the thread. If any step fails, the owned descriptors are closed on return.
KvoResult<std::unique_ptr<ConnectionServer>> ConnectionServer::serve(UniqueFd listener, std::string_view name,
                                                                     Serve serve, std::string busy) {
    const auto port = listening_port(listener.get(), name);
    if (!port) return tl::unexpected(port.error());
    if (auto prepared = prepare_listener(listener.get()); !prepared) return tl::unexpected(prepared.error());
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return tl::unexpected(last_io_error());
    // Heap-held so that the this pointer used by the accept thread stays put.
    std::unique_ptr<ConnectionServer> server(new ConnectionServer(std::move(listener), *port, UniqueFd(wake[0]),
                                                                  UniqueFd(wake[1]), std::move(serve), std::move(busy)));
    if (auto started = server->start(); !started) return tl::unexpected(started.error());
    return server;
}

ConnectionServer::ConnectionServer(UniqueFd listener, std::uint16_t port, UniqueFd wake_read, UniqueFd wake_write,
                                   Serve serve, std::string busy)
    : serve_(std::move(serve)),
      busy_(std::move(busy)),
      clients_([this](UniqueFd connection) { serve_(std::move(connection), clients_); }),
      listener_(std::move(listener)),
      port_(port),
      wake_read_(std::move(wake_read)),
      wake_write_(std::move(wake_write)) {}

// Closing the write end makes poll report the read end. The accept thread is joined before
// clients_.stop(), so it cannot start a client mid-stop.
ConnectionServer::~ConnectionServer() {
    stopping_ = true;
    wake_write_.reset();
    if (accept_thread_.joinable()) accept_thread_.join();
    clients_.stop();
}

// Thread creation failure is returned as an I/O error carrying its errno.
KvoResult<void> ConnectionServer::start() {
    try {
        accept_thread_ = std::thread(&ConnectionServer::accept_loop, this);
    } catch (const std::system_error& e) {
        return tl::unexpected(KvoError::io(SysError::from_errno(e.code().value())));
    }
    return {};
}

bool ConnectionServer::wait_for_client() {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    for (;;) {
        // Waits without a timeout. It returns false on stop, or on any event on the wake pipe.
        if (::poll(fds, 2, -1) >= 0) return !stopping_ && fds[1].revents == 0;
        // Interrupted polls are retried. Any other poll failure ends the loop.
        if (errno != EINTR) return false;
    }
}

void ConnectionServer::accept_loop() {
    while (wait_for_client()) {
        // The listener is non-blocking, so a connection that vanishes after poll gives EAGAIN
        // here, and the loop continues.
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (is_transient_accept_error(errno)) continue;
            return;
        }
        // A connection accepted during a stop is closed unanswered.
        if (stopping_) return;
        // Finished threads are joined on each accept, so their ids stop counting toward the limit.
        clients_.reap();
        // When no thread takes the connection, the busy reply is sent and the descriptor then
        // closes.
        if (!clients_.start(connection)) send_all(connection.get(), busy_);
    }
}

}  // namespace kvo
