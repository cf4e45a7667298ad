#include "egress/proxy/splice.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "egress/proxy/socket.h"

namespace kvo {

namespace {

// Sends `first`, then what `from` sends until its end.
void copy_until_end(int from, int to, std::string_view first = {}) {
    std::array<char, 128 * 1024> buffer;
    bool open = send_all(to, first);
    while (open) {
        const auto got = ::recv(from, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        open = got > 0 && send_all(to, {buffer.data(), static_cast<std::size_t>(got)});
    }
    ::shutdown(to, SHUT_WR);
}

void forward_client(int client, int upstream, const OpeningCheck& check) {
    const std::optional<std::string> opening = check ? check(client) : std::string();
    if (opening) {
        copy_until_end(client, upstream, *opening);
        return;
    }
    // The upstream first: by the time the client sees its end, nothing of
    // the tunnel can still reach the upstream.
    ::shutdown(upstream, SHUT_RDWR);
    ::shutdown(client, SHUT_RDWR);
}

}  // namespace

void splice(const TrackedSocket& client, const TrackedSocket& upstream, const OpeningCheck& check) {
    std::thread forward;
    try {
        forward = std::thread(forward_client, client.get(), upstream.get(), std::cref(check));
    } catch (const std::system_error&) {
        return;
    }
    copy_until_end(upstream.get(), client.get());
    forward.join();
}

}  // namespace kvo
