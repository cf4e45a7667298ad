// A loopback proxy's listening side: the listener, the accept thread and
// the client threads, one per connection, at most ProxyClients::max_live at
// a time. What a connection is served with is the proxy's own business.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "egress/proxy/clients.h"
#include "kvo/error.h"
#include "kvo/unique_fd.h"

namespace kvo {

// A listener on 127.0.0.1 at the port (0: one the system chooses).
tl::expected<UniqueFd, SysError> listen_loopback(std::uint16_t port);

class ConnectionServer {
public:
    // Serves one connection on its client thread; sockets it opens for the
    // connection are tracked in `clients`, so a stop wakes them.
    using Serve = std::function<void(UniqueFd connection, ProxyClients& clients)>;

    // Starts serving a socket that is already listening (possibly one bound
    // in another network namespace). `name` names the proxy in errors; `busy`
    // is written to a connection refused because max_live are being served.
    static KvoResult<std::unique_ptr<ConnectionServer>> serve(UniqueFd listener, std::string_view name, Serve serve,
                                                              std::string busy);

    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;
    // Stops accepting, shuts down every tracked socket, joins every thread.
    ~ConnectionServer();

    std::uint16_t port() const { return port_; }

private:
    ConnectionServer(UniqueFd listener, std::uint16_t port, UniqueFd wake_read, UniqueFd wake_write, Serve serve,
                     std::string busy);
    KvoResult<void> start();
    void accept_loop();
    // False when the listener or the wake-up pipe says to stop.
    bool wait_for_client();

    const Serve serve_;
    const std::string busy_;
    ProxyClients clients_;
    const UniqueFd listener_;
    const std::uint16_t port_;
    const UniqueFd wake_read_;
    UniqueFd wake_write_;  // closed to wake the accept thread
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
};

}  // namespace kvo
