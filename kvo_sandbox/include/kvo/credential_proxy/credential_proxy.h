// The credential-injecting proxy: for one confined run of a coding agent, a
// loopback HTTP proxy that serves only requests carrying a throw-away
// per-run token, strips every credential and hop-by-hop header the box sent,
// adds the host's real API credential and forwards the request over HTTPS to
// the agent vendor's API host and nowhere else. The real credential never
// enters the box: the box gets the token and the proxy's address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/error.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"
#include "kvo/unique_fd.h"

namespace kvo::credential_proxy {

// The host's real credential and how the upstream expects it.
struct UpstreamCredential {
    std::string value;  // trimmed
    bool bearer = false;  // "authorization: Bearer {value}"; otherwise "x-api-key: {value}"
};

// Whose certificates the upstream's must chain to: the system's trust store,
// or only the CA certificates in ca_file.
struct UpstreamTrust {
    std::optional<std::filesystem::path> ca_file;
};

class CredentialServer;

// A running proxy. Dropping the handle stops it: no new connection is served,
// open ones are shut down and their threads joined.
class AuthProxyHandle {
public:
    explicit AuthProxyHandle(std::unique_ptr<CredentialServer> server);
    AuthProxyHandle(AuthProxyHandle&&) noexcept;
    AuthProxyHandle& operator=(AuthProxyHandle&&) noexcept;
    ~AuthProxyHandle();

    std::uint16_t port() const;

private:
    std::unique_ptr<CredentialServer> server_;
};

struct ProxyState;

// A proxy checked and ready but for its listener, for a box whose listener
// exists only once the box does (the Linux box's own loopback).
class UnservedProxy {
public:
    explicit UnservedProxy(std::shared_ptr<const ProxyState> state);
    // Serves the listening socket, which may be bound in another network
    // namespace; the upstream is dialled from this process's.
    KvoResult<AuthProxyHandle> serve(UniqueFd listener) const;

private:
    std::shared_ptr<const ProxyState> state_;
};

// KVO_CREDENTIAL_PROXY set to "0", "false" or "off" (trimmed, any case).
bool opted_out();
// The variable trimmed, or nothing when it is unset, not text, or blank.
std::optional<std::string> nonempty_env(const char* name);
// "kvo-proxy-" and 32 hex digits from 16 bytes of OS entropy; never from a
// weaker source.
KvoResult<std::string> new_client_token();

// The runtime's vendor API host.
std::string_view api_host(AgentRuntime runtime);
// The host variables that may hold the runtime's real credential, in the
// order they are consulted. None of them reaches the box from the host.
const std::vector<std::string_view>& credential_variables(AgentRuntime runtime);
// The box's base-address and token variables and NO_PROXY/no_proxy.
EnvPairs box_env_at(AgentRuntime runtime, std::string_view box_host, std::uint16_t port, std::string_view token);

// Checks the origin and builds the HTTPS client; the listener comes later.
KvoResult<UnservedProxy> prepare_to_upstream(std::string_view origin, std::string_view host,
                                             UpstreamCredential credential, std::string token,
                                             const UpstreamTrust& trust = {});
// Listens on 127.0.0.1 at a port the system chooses.
KvoResult<AuthProxyHandle> spawn_to_upstream(std::string_view origin, std::string_view host,
                                             UpstreamCredential credential, std::string token,
                                             const UpstreamTrust& trust = {});
// The runtime's API host over HTTPS, trusted through the system's store.
KvoResult<UnservedProxy> prepare(AgentRuntime runtime, UpstreamCredential credential, std::string token);
KvoResult<AuthProxyHandle> spawn(AgentRuntime runtime, UpstreamCredential credential, std::string token);

// What a run engages the proxy with.
struct Engagement {
    AgentRuntime runtime = AgentRuntime::Claude;
    UpstreamCredential credential;
    std::string token;
};
// Nothing when the proxy is not to run: not enabled, opted out, a profile
// without an agent runtime, or no host credential. Fails only without OS
// entropy for the token.
KvoResult<std::optional<Engagement>> engagement_for(std::string_view profile_name, bool enabled);
// The error a failed start is reported as: the run must not go ahead with
// the box's own credentials or the whole allowlist instead.
KvoError start_failure(const KvoError& cause);

struct EngagedProxy {
    AuthProxyHandle handle;
    EnvPairs env;  // for the box, after everything else
    AgentRuntime runtime;
};
// Starts the proxy on the host's loopback for a box that reaches the host
// as `box_host`; nothing when it is not to run.
KvoResult<std::optional<EngagedProxy>> engage_at(std::string_view profile_name, bool enabled,
                                                 std::string_view box_host);

// Keeps the real credential out of a box the proxy stands in for: deletes
// the agent's credential file from the per-env copies of its home directory,
// and drops the runtime's credential variables from what the box inherits
// and from `env` (the proxy's own pairs are added afterwards). A file that
// is not there is fine; one that cannot be deleted refuses the run.
KvoResult<void> scrub_box(ResolvedPolicy& policy, EnvPairs& env, AgentRuntime runtime);

}  // namespace kvo::credential_proxy
