/*
 * Serves the credential proxy. prepare_to_upstream parses the upstream origin, builds the upstream
 * client and stores everything in one shared, immutable ProxyState. UnservedProxy::serve then
 * starts a CredentialServer on a given listener, and the resulting AuthProxyHandle keeps that
 * server alive and reports its port. Each accepted connection goes to handle_client against the
 * shared state. The server's stop flag lets a forward in progress give up when the handle is
 * destroyed.
 */
#include <fmt/format.h>

#include "credential_proxy/client.h"
#include "credential_proxy/relay.h"
#include "credential_proxy/state.h"
#include "egress/proxy/server.h"
#include "kvo/credential_proxy/credential_proxy.h"
#include "support/metadata_failure.h"

namespace kvo::credential_proxy {

// The shared state outlives every connection that uses it.
class CredentialServer {
public:
    explicit CredentialServer(std::shared_ptr<const ProxyState> state) : state_(std::move(state)) {}
    CredentialServer(const CredentialServer&) = delete;
    CredentialServer& operator=(const CredentialServer&) = delete;
    // stop_ is raised before connections_ is released, so handlers that are still forwarding see
    // it. connections_ is reset while state_ and stop_, which every handler reaches through this,
    // are still alive.
    ~CredentialServer() {
        stop_ = true;  // forwards in progress give up rather than hold the stop
        connections_.reset();
    }

    // The handler captures this, so the server must not move once serving. Here it is only ever
    // held through a unique_ptr, which keeps its address fixed.
    KvoResult<void> serve(UniqueFd listener) {
        auto server = ConnectionServer::serve(
            std::move(listener), "credential proxy",
            [this](UniqueFd connection, ProxyClients& clients) {
                handle_client(std::move(connection), *state_, clients, stop_);
            },
            status_reply(503, "Service Unavailable"));
        if (!server) return tl::unexpected(server.error());
        connections_ = std::move(*server);
        return {};
    }
    // This is only valid after serve has succeeded, and an AuthProxyHandle is only built at that
    // point.
    std::uint16_t port() const { return connections_->port(); }

private:
    const std::shared_ptr<const ProxyState> state_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<ConnectionServer> connections_;
};

namespace {

// On 127.0.0.1 at a port the system chooses.
KvoResult<AuthProxyHandle> serve_on_loopback(const KvoResult<UnservedProxy>& prepared) {
    if (!prepared) return tl::unexpected(prepared.error());
    auto listener = listen_loopback(0);
    if (!listener) return tl::unexpected(KvoError::io(listener.error()));
    return prepared->serve(std::move(*listener));
}

}  // namespace

AuthProxyHandle::AuthProxyHandle(std::unique_ptr<CredentialServer> server) : server_(std::move(server)) {}
// Moves and the destructor are defined here, where CredentialServer is a complete type, as
// unique_ptr requires.
AuthProxyHandle::AuthProxyHandle(AuthProxyHandle&&) noexcept = default;
AuthProxyHandle& AuthProxyHandle::operator=(AuthProxyHandle&&) noexcept = default;
AuthProxyHandle::~AuthProxyHandle() = default;
std::uint16_t AuthProxyHandle::port() const { return server_->port(); }

UnservedProxy::UnservedProxy(std::shared_ptr<const ProxyState> state) : state_(std::move(state)) {}

// Each call starts its own server, and every such server shares the same immutable state.
KvoResult<AuthProxyHandle> UnservedProxy::serve(UniqueFd listener) const {
    auto server = std::make_unique<CredentialServer>(state_);
    if (auto served = server->serve(std::move(listener)); !served) return tl::unexpected(served.error());
    return AuthProxyHandle(std::move(server));
}

KvoResult<UnservedProxy> prepare_to_upstream(std::string_view origin, std::string_view host,
                                             UpstreamCredential credential, std::string token,
                                             const UpstreamTrust& trust) {
    auto parsed = parse_origin(origin);
    if (!parsed)
        return metadata_failure(fmt::format("auth proxy: invalid upstream origin '{}': {}", origin, parsed.error()));
    auto client = UpstreamClient::build(host, parsed->port, trust);
    if (!client) return tl::unexpected(client.error());
    return UnservedProxy(std::make_shared<const ProxyState>(ProxyState{
        std::string(origin), std::move(*parsed), std::string(host), std::move(credential), std::move(token),
        std::move(*client)}));
}

KvoResult<AuthProxyHandle> spawn_to_upstream(std::string_view origin, std::string_view host,
                                             UpstreamCredential credential, std::string token,
                                             const UpstreamTrust& trust) {
    return serve_on_loopback(prepare_to_upstream(origin, host, std::move(credential), std::move(token), trust));
}

KvoResult<UnservedProxy> prepare(AgentRuntime runtime, UpstreamCredential credential, std::string token) {
    return prepare_to_upstream(fmt::format("https://{}", api_host(runtime)), api_host(runtime), std::move(credential),
                               std::move(token));
}

KvoResult<AuthProxyHandle> spawn(AgentRuntime runtime, UpstreamCredential credential, std::string token) {
    return serve_on_loopback(prepare(runtime, std::move(credential), std::move(token)));
}

}  // namespace kvo::credential_proxy
