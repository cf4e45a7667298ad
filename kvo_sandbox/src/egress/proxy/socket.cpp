/*
 * Implements the proxy's blocking socket helpers: creating and connecting a stream socket, waiting
 * for input against a deadline, reading a request head and writing a buffer in full. read_head
 * computes one deadline and passes it to every wait_readable call, so client_read_timeout bounds
 * the whole head rather than each byte. Every call retries on EINTR and reports failure as false
 * or as nothing.
 */
#include "egress/proxy/socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "egress/address.h"

namespace kvo {

UniqueFd stream_socket_for(const SocketAddress& address) {
    const int family = address.ip.family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    return UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool connect_to(int fd, const SocketAddress& address) {
    const auto target = to_sockaddr(address);
    if (::connect(fd, target.get(), target.length) == 0) return true;
    // Only an interrupt leaves the connect running in the background; any other error is final.
    if (errno != EINTR) return false;
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd pfd{fd, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0)
        if (errno != EINTR) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // Once the socket turns writable, SO_ERROR holds the outcome of the background connect.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        // Rounding up keeps a deadline that is only 0.4 ms away from ending the wait at once: it
        // becomes a 1 ms poll.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready > 0) return true;
        // A poll result of zero means the deadline passed with nothing to read.
        if (ready == 0 || errno != EINTR) return false;
    }
}

std::optional<std::string> read_head(int fd, std::size_t limit) {
    const auto deadline = Clock::now() + client_read_timeout;
    std::string head;
    head.reserve(256);
    // Since the test is size <= limit, reading stops one byte past the limit: with a limit of
    // 8192, an oversized head comes back as 8193 bytes, which tells it apart from a head of
    // exactly 8192.
    while (!head.ends_with("\r\n\r\n") && head.size() <= limit) {
        if (!wait_readable(fd, deadline)) return std::nullopt;
        char byte = 0;
        const auto got = ::recv(fd, &byte, 1, 0);
        // At end of stream, whatever has been read so far is returned, possibly an empty string.
        if (got == 0) break;
        if (got < 0) {
            // A retry goes back to wait_readable with the same deadline, so EAGAIN cannot extend
            // the time limit.
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        head.push_back(byte);
    }
    return head;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A partial send drops only the bytes sent and retries with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace kvo
