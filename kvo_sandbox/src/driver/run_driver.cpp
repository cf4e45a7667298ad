// Dispatch from a resolved policy's claim to the tier that enforces it. A
// claim without a tier in this build is refused: nothing ever runs with less
// confinement than the policy names.
#include "kvo/driver/run_driver.h"

#include <fmt/format.h>

#include "kvo/driver/host_probe.h"
#include "kvo/linux/box.h"
#include "kvo/container/container.h"
#include "kvo/microvm/run.h"
#include "kvo/supervisor/supervisor.h"
#include "kvo/seatbelt/launch.h"
#include "kvo/driver/spawn.h"
#include "support/metadata_failure.h"

namespace kvo {

namespace fs = std::filesystem;

namespace {

// The checks every run passes first; the result is the variables to inject.
KvoResult<EnvPairs> prepare(const ResolvedPolicy& policy, const std::vector<std::string>& argv,
                            const EnvPairs& injected) {
    // Empty argv is refused first because every later step reads argv.front(). The allowlist check
    // runs before the environment is built, so a tool the profile rejects returns its error and no
    // variables are ever assembled.
    if (argv.empty()) return metadata_failure("empty command");
    if (auto ok = check_tool_allowlist(policy.profile, argv.front()); !ok) return tl::unexpected(ok.error());
    return augment_injected_env(policy.profile, injected);
}

// The workspace tier: a plain child with the filtered environment.
Command unconfined_command(const ResolvedPolicy& policy, const fs::path& workdir,
                           const std::vector<std::string>& argv, const EnvPairs& env, bool new_session) {
    // The program is argv.front(), and the whole argv is passed on, so argv[0] stays exactly as
    // given. spawn looks up a bare name in the PATH of this filtered environment.
    Command command;
    command.program = argv.front();
    command.argv = argv;
    // Only names kept by the profile's env_pass survive, and each pair is flattened into one
    // string: {"HOME", "/h"} becomes "HOME=/h".
    for (const auto& [name, value] : apply_env_allowlist(policy.profile.env_pass, env))
        command.env.push_back(name + "=" + value);
    command.cwd = workdir;
    // A new session detaches the child from the controlling terminal. The interactive caller
    // passes false so the command keeps the terminal.
    command.new_session = new_session;
    return command;
}

// The container and microVM tiers write scratch files (a shim, a spool,
// managed settings) that the host reads back: only in a private directory of
// the project's state, never beside the project.
tl::unexpected<KvoError> no_tier_dir(IsolationClaim claim) {
    return metadata_failure(fmt::format(
        "the {} tier needs a private scratch directory in the project's state and none was given — refusing",
        to_text(claim)));
}

tl::unexpected<KvoError> no_backend(std::string_view what, IsolationClaim claim) {
    // This is the shared refusal for a host OS without a backend, for HardenedContainer, and as
    // the default result of run_interactive.
    return metadata_failure(fmt::format("no {} for isolation claim '{}'", what, to_text(claim)));
}

KvoResult<ExecOutcome> run_process_tier(const ResolvedPolicy& policy, const fs::path& workdir,
                                        const std::vector<std::string>& argv, const EnvPairs& env) {
    // The OS name picks the backend. A value other than "macos" or "linux" falls through to the
    // refusal rather than to a weaker tier.
    const auto os = probe_host_for(IsolationClaim::Process).os;
    if (os == "macos") return seatbelt::run(policy, workdir, argv, env, seatbelt::launch_options(false));
    if (os == "linux") return linux_box::run(policy, workdir, argv, env);
    return no_backend("backend", IsolationClaim::Process);
}

// A session that only has an exit code: no egress record and an empty limits-hit list.
InteractiveOutcome session_of(std::int32_t code) { return InteractiveOutcome{code, std::nullopt, {}}; }

KvoResult<InteractiveOutcome> run_process_tier_interactive(const ResolvedPolicy& policy, const fs::path& workdir,
                                                           const std::vector<std::string>& argv, const EnvPairs& env) {
    const auto os = probe_host_for(IsolationClaim::Process).os;
    // The seatbelt backend returns a bare exit code, which session_of wraps. The Linux box already
    // returns a full InteractiveOutcome.
    if (os == "macos")
        return seatbelt::run_interactive(policy, workdir, argv, env, seatbelt::launch_options(true)).map(session_of);
    if (os == "linux") return linux_box::run_interactive(policy, workdir, argv, env);
    return no_backend("interactive backend", IsolationClaim::Process);
}

KvoResult<ExecOutcome> run_supervised_tier(const ResolvedPolicy& policy, const fs::path& workdir,
                                           const std::vector<std::string>& argv, const EnvPairs& env,
                                           bool interactive) {
    // The preflight runs before every supervised launch. If it fails, its error is returned and
    // the command never starts.
    if (auto ready = supervisor::preflight(); !ready) return tl::unexpected(ready.error());
    return supervisor::run_supervised(policy, workdir, argv, env, interactive);
}

KvoResult<std::int32_t> run_unconfined_interactive(const ResolvedPolicy& policy, const fs::path& workdir,
                                                   const std::vector<std::string>& argv, const EnvPairs& env) {
    // new_session is false here, so the command stays attached to the caller's terminal.
    auto child = spawn(unconfined_command(policy, workdir, argv, env, false), StdioSpec{});
    if (!child)
        return metadata_failure(fmt::format("failed to start '{}': {}", argv.front(), child.error().display()));
    // This wait has no deadline, unlike the non-interactive workspace path, which goes through
    // wait_with_deadline with wall_secs.
    const auto status = child->wait();
    if (!status) return tl::unexpected(KvoError::io(status.error()));
    // A normal exit gives its status. A child ended by a signal reports 130.
    return status->code_or_130();
}

}  // namespace

// This is a no-op on macOS. On Linux it starts the box helper ahead of the first launch.
void prefetch_box_launch() {
#if defined(__linux__)
    linux_box::prestart_box_helper();
#endif
}

KvoResult<ExecOutcome> run_with_env(const ResolvedPolicy& policy, const fs::path& workdir,
                                    const std::vector<std::string>& argv, const EnvPairs& injected,
                                    const fs::path& tier_dir) {
    const auto env = prepare(policy, argv, injected);
    if (!env) return tl::unexpected(env.error());
    switch (policy.claim) {
        case IsolationClaim::Workspace:
            // A workspace run is a plain child in its own session, killed once the profile's
            // wall_secs deadline passes.
            return wait_with_deadline(unconfined_command(policy, workdir, argv, *env, true),
                                      policy.profile.wall_secs, argv, std::nullopt);
        case IsolationClaim::Process: return run_process_tier(policy, workdir, argv, *env);
        case IsolationClaim::Supervised: return run_supervised_tier(policy, workdir, argv, *env, false);
        case IsolationClaim::Container:
            // Container and microVM runs are refused before they start if no private scratch
            // directory was given.
            if (tier_dir.empty()) return no_tier_dir(policy.claim);
            return container::run(policy, workdir, argv, *env, tier_dir);
        case IsolationClaim::Microvm:
            if (tier_dir.empty()) return no_tier_dir(policy.claim);
            return microvm::run(policy, workdir, argv, *env, tier_dir);
        // HardenedContainer has no tier in this switch, so it breaks out to the refusal below, as
        // does any claim not listed.
        case IsolationClaim::HardenedContainer: break;
    }
    return no_backend("backend", policy.claim);
}

KvoResult<InteractiveOutcome> run_interactive(const ResolvedPolicy& policy, const fs::path& workdir,
                                              const std::vector<std::string>& argv, const EnvPairs& injected,
                                              const std::optional<std::string>& managed_settings,
                                              const fs::path& tier_dir) {
    const auto env = prepare(policy, argv, injected);
    if (!env) return tl::unexpected(env.error());
    // Starting from the refusal means the cases that only break, such as HardenedContainer, return
    // it. Workspace and Microvm overwrite it with their exit code and join the common exit below.
    KvoResult<std::int32_t> code = no_backend("interactive backend", policy.claim);
    switch (policy.claim) {
        case IsolationClaim::Workspace: code = run_unconfined_interactive(policy, workdir, argv, *env); break;
        case IsolationClaim::Process: return run_process_tier_interactive(policy, workdir, argv, *env);
        case IsolationClaim::Supervised: {
            auto outcome = run_supervised_tier(policy, workdir, argv, *env, true);
            if (!outcome) return tl::unexpected(outcome.error());
            // An absent exit code becomes 130, matching code_or_130. The egress record is moved
            // out, and the limits hit are kept.
            return InteractiveOutcome{outcome->exit_code.value_or(130), std::move(outcome->egress),
                                      outcome->limits_hit};
        }
        case IsolationClaim::Container:
            if (tier_dir.empty()) return no_tier_dir(policy.claim);
            return container::run_interactive(policy, workdir, argv, *env, managed_settings, tier_dir);
        case IsolationClaim::Microvm:
            if (tier_dir.empty()) return no_tier_dir(policy.claim);
            code = microvm::run_interactive(policy, workdir, argv, *env, managed_settings, tier_dir);
            break;
        case IsolationClaim::HardenedContainer: break;
    }
    // An error is returned as is. A bare exit code is wrapped by session_of with no egress.
    if (!code) return tl::unexpected(code.error());
    return code.map(session_of);
}

}  // namespace kvo
