#include "kvo/supervisor/supervisor.h"

#include <sys/socket.h>

#include <functional>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "linux/fd_passing.h"
#include "kvo/credential_proxy/credential_proxy.h"
#include "kvo/egress/proxy.h"
#include "kvo/driver/host_probe.h"
#include "kvo/linux/box.h"
#include "kvo/seatbelt/launch.h"
#include "support/metadata_failure.h"

namespace kvo::supervisor {

namespace fs = std::filesystem;

namespace {

// The proxy's port on a Linux box's own loopback. The namespace is fresh,
// so any port is free there; a pinned port is honoured all the same.
constexpr std::uint16_t kBoxProxyPort = 3128;

void add_proxy_env(EnvPairs& env, std::uint16_t port) {
    const auto url = fmt::format("http://127.0.0.1:{}", port);
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "KVO_EGRESS_PROXY"})
        env.emplace_back(name, url);
    env.emplace_back("NO_PROXY", "localhost,127.0.0.1");
    env.emplace_back("no_proxy", "localhost,127.0.0.1");
}

// The allowlist, its names not yet resolved (AllowList::pin_dns).
KvoResult<AllowList> allow_list_for(const ResolvedPolicy& policy) {
    return AllowList::parse(effective_egress(policy.profile.net_egress, policy.extra_egress));
}

ExecOutcome session_outcome(int code) {
    ExecOutcome outcome;
    outcome.exit_code = code;
    return outcome;
}

ExecOutcome box_session_outcome(const InteractiveOutcome& session) {
    ExecOutcome outcome = session_outcome(session.exit_code);
    outcome.limits_hit = session.limits_hit;
    return outcome;
}

// Whichever proxy serves the box's listener: the allowlist proxy, or the
// credential proxy for an agent whose host credential it stands in for.
using ServedProxy = std::variant<ProxyHandle, credential_proxy::AuthProxyHandle>;
using ServeListener = std::function<KvoResult<ServedProxy>(UniqueFd)>;

// Receives the listener kvo-box made inside the box's network namespace and
// serves the proxy on it, while the run goes on in the caller's thread.
class ProxyReceiver {
public:
    ProxyReceiver(ServeListener serve, int channel)
        : channel_(channel), thread_([this, serve = std::move(serve)] { receive(serve); }) {}
    ProxyReceiver(const ProxyReceiver&) = delete;
    ProxyReceiver& operator=(const ProxyReceiver&) = delete;
    ~ProxyReceiver() { finish(); }

    // After the run: stops waiting for a listener that never came.
    KvoResult<std::optional<ServedProxy>> finish() {
        if (thread_.joinable()) {
            ::shutdown(channel_, SHUT_RDWR);
            thread_.join();
        }
        if (!result_) return tl::unexpected(result_.error());
        return std::move(*result_);
    }

private:
    void receive(const ServeListener& serve) {
        UniqueFd listener = receive_fd(channel_);
        if (!listener) return;  // the box never got that far
        auto served = serve(std::move(listener));
        if (!served) result_ = tl::unexpected(served.error());
        else result_ = std::optional<ServedProxy>(std::move(*served));
    }

    int channel_;
    KvoResult<std::optional<ServedProxy>> result_ = std::optional<ServedProxy>();
    std::thread thread_;
};

// The credential proxy stands in for the agent's host credential: the box
// gets none of it, only the proxy's address and the run's token.
KvoResult<void> admit_credential_proxy(ResolvedPolicy& policy, EnvPairs& env, AgentRuntime runtime,
                                       EnvPairs proxy_env) {
    if (auto scrubbed = credential_proxy::scrub_box(policy, env, runtime); !scrubbed) return scrubbed;
    for (auto& pair : proxy_env) env.push_back(std::move(pair));
    return {};
}

// How the box's listener will be served: decided, and checked, before the
// box starts.
KvoResult<ServeListener> plan_box_proxy(ResolvedPolicy& policy, EnvPairs& env, std::uint16_t port) {
    auto engagement = credential_proxy::engagement_for(policy.profile.name, true);
    if (!engagement) return tl::unexpected(engagement.error());
    if (*engagement) {
        auto prepared = credential_proxy::prepare((*engagement)->runtime, (*engagement)->credential, (*engagement)->token);
        if (!prepared) return tl::unexpected(credential_proxy::start_failure(prepared.error()));
        const auto& [runtime, credential, token] = **engagement;
        if (auto admitted = admit_credential_proxy(
                policy, env, runtime, credential_proxy::box_env_at(runtime, "127.0.0.1", port, token));
            !admitted)
            return tl::unexpected(admitted.error());
        return [proxy = std::move(*prepared)](UniqueFd listener) -> KvoResult<ServedProxy> {
            auto served = proxy.serve(std::move(listener));
            if (!served) return tl::unexpected(credential_proxy::start_failure(served.error()));
            return ServedProxy(std::move(*served));
        };
    }
    auto list = allow_list_for(policy);
    if (!list) return tl::unexpected(list.error());
    add_proxy_env(env, port);
    return [list = std::move(*list)](UniqueFd listener) mutable -> KvoResult<ServedProxy> {
        // Resolved on the receiver's thread while the box sets itself up, and
        // before the proxy answers its first request.
        list.pin_dns();
        auto served = serve_proxy(list, std::move(listener));
        if (!served) return tl::unexpected(served.error());
        return ServedProxy(std::move(*served));
    };
}

KvoResult<ExecOutcome> run_linux(ResolvedPolicy policy, const fs::path& workspace, const std::vector<std::string>& argv,
                                 EnvPairs env, bool interactive) {
    linux_box::BoxOptions options{.interactive = interactive, .proxy_port = std::nullopt};
    std::optional<ServeListener> serve;
    if (!policy.profile.net_egress.empty()) {
        options.proxy_port = policy.pinned_proxy_port.value_or(kBoxProxyPort);
        auto planned = plan_box_proxy(policy, env, *options.proxy_port);
        if (!planned) return tl::unexpected(planned.error());
        serve = std::move(*planned);
    }
    auto launch = linux_box::build_confined_command(policy, workspace, argv, env, options);
    if (!launch) return tl::unexpected(launch.error());
    std::optional<ProxyReceiver> receiver;
    if (serve) receiver.emplace(std::move(*serve), launch->proxy_channel.get());

    auto outcome = interactive ? linux_box::run_launch_interactive(*launch, argv).map(box_session_outcome)
                               : linux_box::run_launch(*launch, policy, argv);
    if (!receiver) return outcome;
    auto proxy = receiver->finish();
    if (!outcome) return outcome;
    if (!proxy) return tl::unexpected(proxy.error());
    if (*proxy)
        if (const auto* egress = std::get_if<ProxyHandle>(&**proxy)) outcome->egress = egress->egress_summary();
    return outcome;
}

KvoResult<ExecOutcome> run_macos(ResolvedPolicy policy, const fs::path& workspace, const std::vector<std::string>& argv,
                                 EnvPairs env, bool interactive) {
    std::optional<credential_proxy::AuthProxyHandle> credential;
    std::optional<ProxyHandle> proxy;
    std::vector<std::uint16_t> ports;
    const bool egress = !policy.profile.net_egress.empty();
    auto engaged = credential_proxy::engage_at(policy.profile.name, egress, "127.0.0.1");
    if (!engaged) return tl::unexpected(engaged.error());
    if (*engaged) {
        auto& [handle, proxy_env, runtime] = **engaged;
        ports.push_back(handle.port());
        credential = std::move(handle);
        if (auto admitted = admit_credential_proxy(policy, env, runtime, std::move(proxy_env)); !admitted)
            return tl::unexpected(admitted.error());
    } else if (egress) {
        auto list = allow_list_for(policy);
        if (!list) return tl::unexpected(list.error());
        list->pin_dns();
        auto started = spawn_proxy_on(std::move(*list), policy.pinned_proxy_port);
        if (!started) return tl::unexpected(started.error());
        proxy = std::move(*started);
        ports.push_back(proxy->port());
        add_proxy_env(env, proxy->port());
    }
    const auto options = seatbelt::launch_options(interactive, ports);
    auto outcome = interactive ? seatbelt::run_interactive(policy, workspace, argv, env, options).map(session_outcome)
                               : seatbelt::run(policy, workspace, argv, env, options);
    if (outcome && proxy) outcome->egress = proxy->egress_summary();
    return outcome;
}

}  // namespace

KvoResult<ExecOutcome> run_supervised(const ResolvedPolicy& policy, const fs::path& workspace,
                                      const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                      bool interactive) {
    const auto os = probe_host_for(IsolationClaim::Supervised).os;
    if (os == "macos") return run_macos(policy, workspace, argv, extra_env, interactive);
    if (os == "linux") return run_linux(policy, workspace, argv, extra_env, interactive);
    return metadata_failure(fmt::format("no backend for isolation claim '{}'", to_text(IsolationClaim::Supervised)));
}

std::vector<fs::path> cred_scrub_paths(const std::vector<HomeBind>& home_binds, AgentRuntime agent) {
    const bool codex = agent == AgentRuntime::Codex;
    const fs::path dir = codex ? ".codex" : ".claude";
    const fs::path file = codex ? "auth.json" : ".credentials.json";
    std::vector<fs::path> paths;
    for (const auto& bind : home_binds)
        if (bind.real.filename() == dir) paths.push_back(bind.copy / file);
    return paths;
}

}  // namespace kvo::supervisor
