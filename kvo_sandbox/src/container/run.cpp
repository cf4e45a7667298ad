// Running one command in a throw-away container: the checks that refuse a
// run before Podman starts, the network, then Podman itself, captured under
// the profile's deadline or owning the terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "container/mount_text.h"
#include "container/podman_command.h"
#include "container/proxy_network.h"
#include "kvo/container/container.h"
#include "kvo/credential_proxy/credential_proxy.h"
#include "kvo/driver/run_driver.h"
#include "kvo/egress/proxy.h"
#include "kvo/policy/git_dirs.h"
#include "support/metadata_failure.h"
#include "support/write_all.h"

namespace kvo::container {

namespace fs = std::filesystem;

namespace {

// Shared by container names and temporary file names; fetch_add keeps the values distinct across
// the threads of one process.
std::atomic<std::uint64_t> g_serial{0};

// For example "kvo-4242-0", then "kvo-4242-1": the pid separates concurrent processes and the
// counter separates the runs of one process.
std::string container_name() { return fmt::format("kvo-{}-{}", ::getpid(), g_serial.fetch_add(1)); }

// What a run has decided before Podman starts; the network and the proxy
// serving it live as long as the run.
struct Prepared {
    RunRequest request;
    ResolvedPolicy policy;
    // Destroying it closes the holder's channel and lets the namespace go, so a Prepared must
    // outlive the Podman it was made for.
    std::unique_ptr<ProxyNetwork> network;
    // serve sets at most one of egress and credential: egress when the egress proxy serves the
    // listener.
    std::optional<ProxyHandle> egress;
    std::optional<credential_proxy::AuthProxyHandle> credential;
};

// The repository's git paths that lie inside the workspace: the box sees
// only those.
KvoResult<std::vector<fs::path>> git_paths_within(const fs::path& workspace) {
    auto paths = git_dirs::protected_paths(workspace);
    if (!paths) return tl::unexpected(paths.error());
    std::vector<fs::path> inside;
    for (const auto& entry : *paths) {
        const auto relative = entry.path.lexically_relative(workspace);
        // Only paths strictly inside are kept. An empty result, a leading "..", or "." (the
        // workspace itself) is dropped; for example, /repo/.git under /repo gives ".git" and is
        // kept.
        if (!relative.empty() && *relative.begin() != ".." && relative != ".") inside.push_back(entry.path);
    }
    return inside;
}

// The credential proxy stands in for an agent's host credential: the box
// gets the run's token and the proxy's address, never the credential.
KvoResult<std::optional<credential_proxy::UnservedProxy>> engage_credential_proxy(Prepared& run) {
    auto engagement = credential_proxy::engagement_for(run.policy.profile.name, true);
    if (!engagement) return tl::unexpected(engagement.error());
    // No engagement for this profile: the run goes on without a credential proxy.
    if (!*engagement) return std::nullopt;
    const auto& [runtime, credential, token] = **engagement;
    auto prepared = credential_proxy::prepare(runtime, credential, token);
    if (!prepared) return tl::unexpected(credential_proxy::start_failure(prepared.error()));
    // The scrub runs before the proxy's token and address are appended, so it cannot remove the
    // pairs added below.
    if (auto scrubbed = credential_proxy::scrub_box(run.policy, run.request.forwarded, runtime); !scrubbed)
        return tl::unexpected(scrubbed.error());
    for (auto& pair : credential_proxy::box_env_at(runtime, kGateway, kProxyPort, token))
        run.request.forwarded.push_back(std::move(pair));
    return std::move(*prepared);
}

// Exactly one proxy serves the namespace's listener: the credential proxy when one is engaged,
// otherwise the egress proxy with the allow list.
KvoResult<void> serve(Prepared& run, AllowList list, std::optional<credential_proxy::UnservedProxy> credential) {
    auto network = ProxyNetwork::start(run.request.runtime.bin);
    if (!network) return tl::unexpected(network.error());
    auto listener = (*network)->take_listener();
    if (credential) {
        auto served = credential->serve(std::move(listener));
        if (!served) return tl::unexpected(credential_proxy::start_failure(served.error()));
        run.credential = std::move(*served);
    } else {
        auto served = serve_proxy(std::move(list), std::move(listener));
        if (!served) return tl::unexpected(served.error());
        run.egress = std::move(*served);
    }
    run.request.network = credential ? Network::Credential : Network::Proxy;
    run.request.netns = (*network)->netns();
    // The network is moved in last, so on any earlier failure it is destroyed on return and its
    // namespace is let go.
    run.network = std::move(*network);
    return {};
}

KvoResult<void> choose_network(Prepared& run) {
    const auto& profile = run.policy.profile;
    const auto rules = effective_egress(profile.net_egress, run.policy.extra_egress);
    // With no egress rules the profile's mode decides: Host keeps the host network, and any other
    // mode gets none.
    if (rules.empty()) {
        run.request.network = profile.net_mode == NetMode::Host ? Network::Host : Network::None;
        return {};
    }
    auto list = AllowList::parse(rules);
    if (!list) return tl::unexpected(list.error());
    list->pin_dns();
    // Engagement happens only when egress rules exist, so a profile with no rules never gets a
    // credential proxy.
    auto credential = engage_credential_proxy(run);
    if (!credential) return tl::unexpected(credential.error());
    return serve(run, std::move(*list), std::move(*credential));
}

// Written whole to a new file, never through a link, then renamed into
// place: a concurrent run of the same project sees the old file or the new
// one, never half of one.
bool write_file(const fs::path& path, std::string_view text, mode_t mode) {
    auto tmp = path;
    // The suffix is appended, not swapped for the extension: seccomp.json becomes, for example,
    // seccomp.json.tmp.4242-3.
    tmp += fmt::format(".tmp.{}-{}", ::getpid(), g_serial.fetch_add(1));
    // O_EXCL and O_NOFOLLOW make open fail on an existing file or link at the temporary name
    // instead of writing through it.
    const UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    // fchmod sets the exact mode, which open's mode argument gets only after the umask; if any
    // step fails, the target is left untouched.
    if (fd && write_all(fd.get(), text) && ::fchmod(fd.get(), mode) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    std::error_code ec;
    fs::remove(tmp, ec);
    return false;
}

// Without its seccomp profile the box could leave a set-id program in the
// workspace: no profile, no run.
KvoResult<fs::path> write_seccomp_profile(const ResolvedPolicy& policy, const fs::path& tier_dir) {
    const auto file = tier_dir / "seccomp.json";
    // A path holding ',' refuses the run just as a failed write does.
    if (has_comma(file) || !write_file(file, seccomp_profile(policy.profile.unix_sockets), 0600))
        return metadata_failure(fmt::format(
            "the container's seccomp profile could not be written to {} — refusing to run the box without it "
            "(fail-closed)",
            file.string()));
    return file;
}

KvoResult<Prepared> prepare(const ResolvedPolicy& policy, const fs::path& workspace,
                            const std::vector<std::string>& argv, const EnvPairs& extra_env,
                            const fs::path& tier_dir) {
    // Refusals come before setup: the seccomp file and the network are made only after Podman, an
    // image, a comma-free workspace and the git paths are known.
    const auto runtime = probe_for_run();
    if (!runtime)
        return metadata_failure(
            "isolation=container requires rootless Podman on PATH — install/configure rootless podman or re-request "
            "--isolation workspace/process");
    if (!policy.profile.image)
        return metadata_failure(fmt::format(
            "profile '{}' uses isolation=container but sets no image — pass `--image` at env create or set "
            "`container.image` / a repo-level `[container] image`",
            policy.profile.name));
    if (has_comma(workspace))
        return metadata_failure(fmt::format(
            "container workspace path contains ',' and cannot be represented safely in Podman's --mount syntax: {}",
            workspace.string()));
    auto git = git_paths_within(workspace);
    if (!git) return tl::unexpected(git.error());
    auto seccomp = write_seccomp_profile(policy, tier_dir);
    if (!seccomp) return tl::unexpected(seccomp.error());
    Prepared run;
    run.request.runtime = *runtime;
    run.request.workspace = workspace;
    run.request.image = *policy.profile.image;
    run.request.name = container_name();
    run.request.argv = argv;
    // forwarded starts as the caller's pairs; engage_credential_proxy may add to it.
    run.request.forwarded = extra_env;
    run.request.git_paths = std::move(*git);
    run.request.seccomp = std::move(*seccomp);
    run.policy = policy;
    // The network is chosen last, on the filled request: serving it needs the runtime's bin, and
    // the credential proxy edits forwarded.
    if (auto chosen = choose_network(run); !chosen) return tl::unexpected(chosen.error());
    return run;
}

std::optional<ShimPlan> prepare_shim(const fs::path& tier_dir) {
    const ShimPlan plan{tier_dir / "shim" / "sh", tier_dir / "spool"};
    std::error_code ec;
    fs::create_directories(plan.spool, ec);
    if (!ec) fs::create_directories(plan.script.parent_path(), ec);
    // Any failure here leaves a session without the shim instead of refusing it; a comma in the
    // spool path counts as failure because its bind would be left out.
    if (ec || !write_file(plan.script, shim_script(), 0755) || has_comma(plan.spool)) {
        std::fputs("note: shell observation shim unavailable — session runs unobserved\n", stderr);
        return std::nullopt;
    }
    return plan;
}

std::optional<fs::path> prepare_managed_settings(const ResolvedPolicy& policy, const fs::path& tier_dir,
                                                 const std::optional<std::string>& settings) {
    if (!settings) return std::nullopt;
    const auto runtime = agent_runtime_from_profile_name(policy.profile.name);
    // Settings are written for a Claude profile or for one whose runtime the name does not tell;
    // other agents get none.
    if (runtime && *runtime != AgentRuntime::Claude) return std::nullopt;
    const auto file = tier_dir / "managed" / "managed-settings.json";
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec || !write_file(file, *settings, 0600)) return std::nullopt;
    return file;
}

}  // namespace

KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const fs::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& extra_env,
                           const fs::path& tier_dir) {
    auto run = prepare(policy, workspace, argv, extra_env, tier_dir);
    if (!run) return tl::unexpected(run.error());
    // Each --env in this command line names a variable only; its value reaches Podman through the
    // environment that podman_command builds from forwarded.
    const auto podman_argv = build_run_argv(run->policy, run->request);
    if (!podman_argv) return tl::unexpected(podman_argv.error());
    auto command = podman_command(*podman_argv, run->request.forwarded);
    // Its own process group: the deadline kills Podman and nothing else.
    command.new_session = true;
    auto outcome = wait_with_deadline(command, policy.profile.wall_secs, *podman_argv, std::nullopt);
    // Killing Podman leaves the container running: remove it.
    if (!outcome || outcome->timed_out) remove_container(run->request.runtime.bin, run->request.name);
    // Only the egress proxy reports a summary; a run through the credential proxy returns none.
    if (outcome && run->egress) outcome->egress = run->egress->egress_summary();
    // run is destroyed on return, which lets the proxy network go only after Podman has ended.
    return outcome;
}

KvoResult<InteractiveOutcome> run_interactive(const ResolvedPolicy& policy, const fs::path& workspace,
                                              const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                              const std::optional<std::string>& managed_settings,
                                              const fs::path& tier_dir) {
    auto run = prepare(policy, workspace, argv, extra_env, tier_dir);
    if (!run) return tl::unexpected(run.error());
    // A tty is asked for only when both standard input and standard output are terminals.
    run->request.terminal = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) ? Terminal::InteractiveTty
                                                                             : Terminal::Interactive;
    // The shim and the managed settings may each be absent, and the session still runs.
    run->request.shim = prepare_shim(tier_dir);
    run->request.managed_settings = prepare_managed_settings(run->policy, tier_dir, managed_settings);
    const auto podman_argv = build_run_argv(run->policy, run->request);
    if (!podman_argv) return tl::unexpected(podman_argv.error());
    auto child = spawn(podman_command(*podman_argv, run->request.forwarded), StdioSpec{});
    if (!child) return metadata_failure(fmt::format("failed to start container session: {}", child.error().display()));
    const auto status = child->wait();
    if (!status) return metadata_failure(fmt::format("failed to start container session: {}", status.error().display()));
    InteractiveOutcome outcome{status->code_or_130(), std::nullopt, {}};
    if (run->egress) outcome.egress = run->egress->egress_summary();
    return outcome;
}

}  // namespace kvo::container
