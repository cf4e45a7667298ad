// Each run: every refusal before anything starts, then the orphans of dead
// processes removed, then one guarded VM.
#include "kvo/microvm/run.h"

#include <unistd.h>

#include <limits>

#include <fmt/format.h>

#include "kvo/driver/run_driver.h"
#include "kvo/driver/spawn.h"
#include "kvo/microvm/launch.h"
#include "kvo/microvm/lifecycle.h"
#include "support/metadata_failure.h"

namespace kvo::microvm {

namespace fs = std::filesystem;

namespace {

// The runtime's own timeout normally ends the run first.
constexpr std::uint64_t kGraceSecs = 10;

// What prepare hands on to the launch. preload owns the script file, and PreloadFile's destructor
// unlinks it, so moving it into the SandboxGuard keeps the file until the guard is destroyed.
struct Prepared {
    Runtime runtime;
    std::vector<Overlay> overlays;
    NetPlan net;
    PreloadFile preload;
};

// Makes every check before anything starts and returns the first refusal. The preload script,
// which holds secret values, is written last, so a run refused for its runtime, image, mount
// paths, overlays or egress rules leaves no script on disk.
KvoResult<Prepared> prepare(const ResolvedPolicy& policy, const fs::path& workspace, const EnvPairs& extra_env,
                            const fs::path& tier_dir) {
    auto runtime = runtime_or_refuse();
    if (!runtime) return tl::unexpected(runtime.error());
    // The image is refused here, so build_run_argv's value_or fallback is not reached from run or
    // run_interactive.
    if (!policy.profile.image)
        return metadata_failure(fmt::format(
            "profile '{}' uses isolation=microvm but sets no image — pass `--image` at env create, or set "
            "`container.image = \"…\"` in the profile / a repo-level `[container] image` in .kvo/env.toml (the "
            "microvm tier boots the same OCI images)",
            policy.profile.name));
    if (auto ok = check_mount_paths(policy, workspace); !ok) return tl::unexpected(ok.error());
    auto overlays = read_only_overlays(workspace);
    if (!overlays) return tl::unexpected(overlays.error());
    auto net = net_plan(policy);
    if (!net) return tl::unexpected(net.error());
    auto preload = write_preload(tier_dir, guest_env(policy.profile.env_pass, extra_env));
    if (!preload) return tl::unexpected(preload.error());
    return Prepared{std::move(*runtime), std::move(*overlays), std::move(*net), std::move(*preload)};
}

// The VM's name and the preload path come from the guard, which now owns the PreloadFile. The
// guard must therefore exist before the argv is built.
std::vector<std::string> vm_argv(const Prepared& prepared, const SandboxGuard& guard, const ResolvedPolicy& policy,
                                 const fs::path& workspace, const std::optional<fs::path>& managed_settings,
                                 RunMode mode, const std::vector<std::string>& argv) {
    return build_run_argv(VmLaunch{prepared.runtime, policy, workspace, guard.name(), prepared.overlays, prepared.net,
                                   guard.preload(), managed_settings, mode},
                          argv);
}

// build_run_argv always puts the runtime binary first, so front() is the program and the rest are
// its arguments.
Command runtime_command_for(const std::vector<std::string>& vm_argv) {
    return runtime_command(vm_argv.front(), std::vector<std::string>(vm_argv.begin() + 1, vm_argv.end()));
}

// Managed settings are Claude Code's: given to its profiles, and to those
// that name no agent.
bool takes_managed_settings(const Profile& profile) {
    const auto agent = agent_runtime_from_profile_name(profile.name);
    return !agent || *agent == AgentRuntime::Claude;
}

}  // namespace

// The VM runs in its own session so that the deadline can end its whole process group. The limit
// saturates instead of wrapping: with wall_secs 60 it is 70, and with a wall_secs within 10 of the
// maximum it is the maximum.
KvoResult<ExecOutcome> wait_vm(Command command, std::uint64_t wall_secs, const std::vector<std::string>& argv) {
    command.new_session = true;
    const auto limit = wall_secs > std::numeric_limits<std::uint64_t>::max() - kGraceSecs
                           ? std::numeric_limits<std::uint64_t>::max()
                           : wall_secs + kGraceSecs;
    return wait_with_deadline(command, limit, argv, std::nullopt);
}

KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const fs::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& extra_env, const fs::path& tier_dir) {
    auto prepared = prepare(policy, workspace, extra_env, tier_dir);
    if (!prepared) return tl::unexpected(prepared.error());
    // Reaping happens only after prepare succeeds, so a refused run touches nothing.
    reap_orphaned_sandboxes(prepared->runtime.bin);
    // The guard is destroyed when run returns, after the wait. It removes the VM, its marker and
    // the preload script, then re-raises any signal it caught.
    const SandboxGuard guard(prepared->runtime.bin, RunMode::Captured, std::move(prepared->preload));
    const auto args = vm_argv(*prepared, guard, policy, workspace, std::nullopt, RunMode::Captured, argv);
    return wait_vm(runtime_command_for(args), policy.profile.wall_secs, args);
}

KvoResult<std::int32_t> run_interactive(const ResolvedPolicy& policy, const fs::path& workspace,
                                        const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                        const std::optional<std::string>& managed_settings,
                                        const fs::path& tier_dir) {
    auto prepared = prepare(policy, workspace, extra_env, tier_dir);
    if (!prepared) return tl::unexpected(prepared.error());
    std::optional<fs::path> settings;
    // If the settings file cannot be written, prepare_managed_settings yields nothing and the VM
    // starts without that mount rather than failing.
    if (managed_settings && takes_managed_settings(policy.profile))
        settings = prepare_managed_settings(tier_dir, *managed_settings);
    // Terminal (with --tty) requires both stdin and stdout to be terminals. In neither interactive
    // mode does the guard catch SIGINT.
    const auto mode = ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO) ? RunMode::Terminal : RunMode::Interactive;
    reap_orphaned_sandboxes(prepared->runtime.bin);
    const SandboxGuard guard(prepared->runtime.bin, mode, std::move(prepared->preload));
    const auto args = vm_argv(*prepared, guard, policy, workspace, settings, mode, argv);
    const auto failed = [](const SysError& error) {
        return metadata_failure(fmt::format("failed to start microvm session: {}", error.display()));
    };
    // Unlike run, this wait has no deadline and no --timeout, so the session lasts as long as the
    // user keeps it.
    auto child = spawn(runtime_command_for(args), StdioSpec{});
    if (!child) return failed(child.error());
    const auto status = child->wait();
    if (!status) return failed(status.error());
    return status->code_or_130();
}

}  // namespace kvo::microvm
