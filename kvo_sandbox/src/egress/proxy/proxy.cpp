/*
 * Builds the egress proxy: a ProxyServer owns the allowlist, the tally and the connection server.
 * ProxyHandle exposes its port and summary. spawn_proxy_on prefers a pinned loopback port and
 * falls back to an ephemeral one. Connections over the client limit are answered with 503.
 */
#include "kvo/egress/proxy.h"

#include <cstdio>

#include <fmt/format.h>

#include "egress/proxy/client.h"
#include "egress/proxy/server.h"
#include "egress/tally.h"

namespace kvo {

namespace {

constexpr std::string_view unavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

}  // namespace

// The allowlist and the tally outlive the connections that use them.
class ProxyServer {
public:
    explicit ProxyServer(AllowList list) : list_(std::move(list)) {}
    // Must succeed before port() is called, because connections_ stays null until then.
    KvoResult<void> serve(UniqueFd listener) {
        auto server = ConnectionServer::serve(
            std::move(listener), "egress proxy",
            [this](UniqueFd connection, ProxyClients& clients) {
                handle_proxy_client(std::move(connection), list_, tally_, clients);
            },
            std::string(unavailable));
        if (!server) return tl::unexpected(server.error());
        connections_ = std::move(*server);
        return {};
    }
    std::uint16_t port() const { return connections_->port(); }
    EgressSummary summary() const { return tally_.summary(); }

private:
    const AllowList list_;
    EgressTally tally_;
    std::unique_ptr<ConnectionServer> connections_;
};

ProxyHandle::ProxyHandle(std::unique_ptr<ProxyServer> server) : server_(std::move(server)) {}
ProxyHandle::ProxyHandle(ProxyHandle&&) noexcept = default;
ProxyHandle& ProxyHandle::operator=(ProxyHandle&&) noexcept = default;
ProxyHandle::~ProxyHandle() = default;

std::uint16_t ProxyHandle::port() const { return server_->port(); }
EgressSummary ProxyHandle::egress_summary() const { return server_->summary(); }

KvoResult<ProxyHandle> serve_proxy(AllowList list, UniqueFd listener) {
    // Heap-allocated so that the captured this stays valid when the handle moves.
    auto server = std::make_unique<ProxyServer>(std::move(list));
    if (auto served = server->serve(std::move(listener)); !served) return tl::unexpected(served.error());
    return ProxyHandle(std::move(server));
}

KvoResult<ProxyHandle> spawn_proxy_on(AllowList list, std::optional<std::uint16_t> pinned_port) {
    // A pinned port that cannot be bound is not an error. It prints a note and falls through.
    if (pinned_port) {
        auto pinned = listen_loopback(*pinned_port);
        if (pinned) return serve_proxy(std::move(list), std::move(*pinned));
        fmt::print(stderr,
                   "note: egress proxy could not take this box's pinned port {} ({}); using an ephemeral one — a "
                   "browser left running by an earlier run will report ERR_PROXY_CONNECTION_FAILED until it is "
                   "restarted\n",
                   *pinned_port, pinned.error().display());
    }
    // Port 0 lets the system choose. port() reports the chosen port.
    auto ephemeral = listen_loopback(0);
    if (!ephemeral) return tl::unexpected(KvoError::io(ephemeral.error()));
    return serve_proxy(std::move(list), std::move(*ephemeral));
}

}  // namespace kvo
