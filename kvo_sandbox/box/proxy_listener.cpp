#include "proxy_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "linux/fd_passing.h"
#include "kvo/unique_fd.h"

namespace kvo::box {

Step hand_over_proxy_listener(uint16_t port, int channel) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return failed("proxy listener: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return failed("proxy listener: bind");
    if (::listen(listener.get(), SOMAXCONN) != 0) return failed("proxy listener: listen");

    if (!send_fd(channel, listener.get())) return failed("proxy listener: hand over");
    return {};
}

}  // namespace kvo::box
