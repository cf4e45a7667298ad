/*
 * Relays bytes both ways between a client and its upstream. A second thread copies client to
 * upstream while the calling thread copies upstream to client, then joins it. If that thread
 * cannot start, nothing is relayed.
 */
#include "egress_proxy_splice.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "egress_socket.h"

namespace kvo {

namespace {

void copy_until_end(int from, int to) {
    std::array<char, 128 * 1024> buffer;
    for (;;) {
        const auto got = ::recv(from, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        // End of stream, a read error or a failed send all end this direction.
        if (got <= 0 || !send_all(to, {buffer.data(), static_cast<std::size_t>(got)})) break;
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace

void splice(const TrackedSocket& client, const TrackedSocket& upstream) {
    std::thread forward;
    try {
        forward = std::thread(copy_until_end, client.get(), upstream.get());
    } catch (const std::system_error&) {
        return;
    }
    copy_until_end(upstream.get(), client.get());
    forward.join();
}

}  // namespace kvo
