// A running egress proxy: the listener, its accept thread and the state the
// client threads share.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "egress/proxy/clients.h"
#include "egress/tally.h"
#include "kvo/egress/proxy.h"

namespace kvo {

class ProxyServer {
public:
    // The listener must be listening and non-blocking.
    ProxyServer(AllowList list, UniqueFd listener, std::uint16_t port, UniqueFd wake_read, UniqueFd wake_write);
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;
    ~ProxyServer();

    KvoResult<void> start();
    std::uint16_t port() const { return port_; }
    EgressSummary summary() const { return tally_.summary(); }

private:
    void accept_loop();
    // False when the listener or the wake-up pipe says to stop.
    bool wait_for_client();

    const AllowList list_;
    EgressTally tally_;
    ProxyClients clients_;
    const UniqueFd listener_;
    const std::uint16_t port_;
    const UniqueFd wake_read_;
    UniqueFd wake_write_;  // closed to wake the accept thread
    std::atomic<bool> stopping_{false};
    std::thread accept_thread_;
};

}  // namespace kvo
