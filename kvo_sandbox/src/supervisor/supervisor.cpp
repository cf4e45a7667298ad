#include "kvo/supervisor/supervisor.h"

#include <sys/socket.h>

#include <thread>

#include <fmt/format.h>

#include "linux/fd_passing.h"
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

KvoResult<AllowList> allow_list_for(const ResolvedPolicy& policy) {
    auto list = AllowList::parse(effective_egress(policy.profile.net_egress, policy.extra_egress));
    if (!list) return tl::unexpected(list.error());
    list->pin_dns();
    return list;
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

// Receives the listener kvo-box made inside the box's network namespace and
// serves the proxy on it, while the run goes on in the caller's thread.
class ProxyReceiver {
public:
    ProxyReceiver(AllowList list, int channel)
        : channel_(channel), thread_([this, list = std::move(list)]() mutable { receive(std::move(list)); }) {}
    ProxyReceiver(const ProxyReceiver&) = delete;
    ProxyReceiver& operator=(const ProxyReceiver&) = delete;
    ~ProxyReceiver() { finish(); }

    // After the run: stops waiting for a listener that never came.
    KvoResult<std::optional<ProxyHandle>> finish() {
        if (thread_.joinable()) {
            ::shutdown(channel_, SHUT_RDWR);
            thread_.join();
        }
        if (!result_) return tl::unexpected(result_.error());
        return std::move(*result_);
    }

private:
    void receive(AllowList list) {
        UniqueFd listener = receive_fd(channel_);
        if (!listener) return;  // the box never got that far
        auto served = serve_proxy(std::move(list), std::move(listener));
        if (!served) result_ = tl::unexpected(served.error());
        else result_ = std::optional<ProxyHandle>(std::move(*served));
    }

    int channel_;
    KvoResult<std::optional<ProxyHandle>> result_ = std::optional<ProxyHandle>();
    std::thread thread_;
};

KvoResult<ExecOutcome> run_linux(const ResolvedPolicy& policy, const fs::path& workspace,
                                 const std::vector<std::string>& argv, EnvPairs env, bool interactive) {
    linux_box::BoxOptions options{.interactive = interactive, .proxy_port = std::nullopt};
    std::optional<AllowList> list;
    if (!policy.profile.net_egress.empty()) {
        auto parsed = allow_list_for(policy);
        if (!parsed) return tl::unexpected(parsed.error());
        list = std::move(*parsed);
        options.proxy_port = policy.pinned_proxy_port.value_or(kBoxProxyPort);
        add_proxy_env(env, *options.proxy_port);
    }
    auto launch = linux_box::build_confined_command(policy, workspace, argv, env, options);
    if (!launch) return tl::unexpected(launch.error());
    std::optional<ProxyReceiver> receiver;
    if (list) receiver.emplace(std::move(*list), launch->proxy_channel.get());

    auto outcome = interactive ? linux_box::run_launch_interactive(*launch, argv).map(box_session_outcome)
                               : linux_box::run_launch(*launch, policy, argv);
    if (!receiver) return outcome;
    auto proxy = receiver->finish();
    if (!outcome) return outcome;
    if (!proxy) return tl::unexpected(proxy.error());
    if (*proxy) outcome->egress = (*proxy)->egress_summary();
    return outcome;
}

KvoResult<ExecOutcome> run_macos(const ResolvedPolicy& policy, const fs::path& workspace,
                                 const std::vector<std::string>& argv, EnvPairs env, bool interactive) {
    // The credential-injecting proxy is not in this build: it never engages,
    // so a profile's egress always goes through the allowlist proxy.
    std::optional<ProxyHandle> proxy;
    std::vector<std::uint16_t> ports;
    if (!policy.profile.net_egress.empty()) {
        auto list = allow_list_for(policy);
        if (!list) return tl::unexpected(list.error());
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
