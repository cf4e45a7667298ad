/*
 * Builds and runs commands under macOS Seatbelt through sandbox-exec. A launcher first proves that
 * Seatbelt works by running a minimal profile against /usr/bin/true; the system launcher's result
 * is cached for the whole process, and build_confined_command refuses unless Seatbelt is both
 * present and applying profiles. To build a launch, it canonicalises the workspace, adds the
 * repository's protected git paths, plans the profile, places private links and writes the profile
 * to a fresh private file. It then assembles argv, environment, session and rlimits. run waits
 * under the profile's wall-clock limit, while run_interactive spawns with default stdio and
 * returns the exit code; ProfileFile removes the written profile along with its directory.
 */
#include "kvo/seatbelt/launch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "support/host_env.h"
#include "kvo/policy/git_dirs.h"
#include "kvo/driver/run_driver.h"
#include "kvo/driver/spawn.h"
#include "support/metadata_failure.h"
#include "seatbelt/links.h"

namespace kvo::seatbelt {

namespace fs = std::filesystem;

namespace {

// Denies by default and allows just enough (reads, exec, fork, sysctl reads, mach lookups, signals
// to itself) for /usr/bin/true to run. A nonzero exit therefore means profiles are not being
// applied.
constexpr std::string_view kSelfTestProfile =
    "(version 1)(deny default)(allow file-read* file-read-metadata)(allow process-exec*)(allow process-fork)"
    "(allow sysctl-read)(allow mach-lookup)(allow signal (target self))";

Launcher system_launcher() { return Launcher{kSandboxExec, probe()}; }

// Three outcomes: a failure to spawn or wait, or a nonzero exit, gives caps with a detail message
// that do not apply; exit 0 gives caps that apply and carry no detail.
SeatbeltCaps self_test(const fs::path& launcher) {
    Command command;
    command.program = launcher;
    command.argv = {launcher.native(), "-p", std::string(kSelfTestProfile), "/usr/bin/true"};
    const auto failed = [](const SysError& error) {
        return SeatbeltCaps{fmt::format("sandbox-exec self-test failed to run: {}", error.display()), true, false};
    };
    auto child = spawn(command, StdioSpec{Stdio::Null, Stdio::Null, Stdio::Null});
    if (!child) return failed(child.error());
    const auto status = child->wait();
    if (!status) return failed(status.error());
    if (status->code() != 0)
        return SeatbeltCaps{fmt::format("sandbox-exec self-test exited {} — Seatbelt is present but not applying "
                                        "profiles on this host",
                                        status_text(status->code())),
                            true, false};
    return SeatbeltCaps{std::nullopt, true, true};
}

// One counter shared by every thread; fetch_add hands each profile a distinct number.
std::atomic<std::uint64_t>& profile_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

// The profile goes into a fresh private directory, created new with mode
// 0600, so no other user can read or swap it before sandbox-exec does.
KvoResult<ProfileFile> write_profile(const std::string& profile) {
    // Each profile also gets its own random directory, so the number only names the file inside
    // it.
    const auto n = profile_counter().fetch_add(1);
    const auto dir = private_scratch_dir("kvo-seatbelt");
    if (!dir) return tl::unexpected(dir.error());
    ProfileFile file(*dir / fmt::format("{}.sb", n));
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // placed at that name.
    const UniqueFd fd(::open(file.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return tl::unexpected(KvoError::with_path(SysError::last(), file.path()));
    // write may store only part of the buffer, so the loop continues from where it stopped and
    // retries when a signal interrupts it (EINTR).
    for (std::string_view rest = profile; !rest.empty();) {
        const ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return tl::unexpected(KvoError::with_path(SysError::last(), file.path()));
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return file;
}

// Git runs the config and hooks of the repository's git directory on the
// host, so the profile keeps them unwritable; a repository whose git paths
// cannot be told refuses the launch.
KvoResult<SeatbeltOptions> with_git_paths(SeatbeltOptions options, const fs::path& root) {
    // If the git paths cannot be found, the error is passed on and the launch is refused.
    const auto git = git_dirs::protected_paths(root);
    if (!git) return tl::unexpected(git.error());
    for (const auto& entry : *git) options.git_paths.push_back(entry.path);
    return options;
}

Command confined_command(const Launcher& launcher, const ResolvedPolicy& policy, const SeatbeltPlan& plan,
                         const fs::path& profile_file, const std::vector<std::string>& argv,
                         const EnvPairs& extra_env, const SeatbeltOptions& options) {
    Command command;
    command.program = launcher.path;
    // "--" ends sandbox-exec's own options, so a command or argument that starts with '-' is not
    // read as a sandbox-exec flag.
    command.argv = {launcher.path.native(), "-f", profile_file.native(), "--"};
    command.argv.insert(command.argv.end(), argv.begin(), argv.end());
    command.cwd = plan.root;
    // env_pass first, then the plan's redirects, then the caller's pairs.
    EnvPairs overrides = plan.env;
    overrides.insert(overrides.end(), extra_env.begin(), extra_env.end());
    // Only what apply_env_allowlist returns, given env_pass and the combined pairs, reaches the
    // child as NAME=value entries.
    for (const auto& [name, value] : apply_env_allowlist(policy.profile.env_pass, overrides))
        command.env.push_back(name + "=" + value);
    // A non-interactive run gets no controlling terminal to inject input into.
    command.new_session = !options.interactive;
    const auto& p = policy.profile;
    // File-size and CPU limits apply only when the profile sets them.
    if (p.fsize_bytes) command.rlimits.emplace_back(RLIMIT_FSIZE, static_cast<rlim_t>(*p.fsize_bytes));
    if (p.cpu_secs) command.rlimits.emplace_back(RLIMIT_CPU, static_cast<rlim_t>(*p.cpu_secs));
    // Core dumps are always disabled, whatever the profile says.
    command.rlimits.emplace_back(RLIMIT_CORE, 0);
    return command;
}

}  // namespace

// The self-check stops the object from deleting the very file it is about to keep. Otherwise it
// removes its current file first, then takes the other's path, leaving the other empty so that
// removing it later does nothing.
ProfileFile& ProfileFile::operator=(ProfileFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

// Errors are ignored. Removing the parent works only once it is empty, which the file's own
// private directory is after the file goes. Clearing the path makes a second call do nothing.
void ProfileFile::remove() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
    fs::remove(path_.parent_path(), ignored);
    path_.clear();
}

SeatbeltCaps probe() {
    // A function-local static: the probe runs once per process, on first use, and later calls
    // return the cached result; probe_uncached checks the host again.
    static const SeatbeltCaps caps = probe_uncached();
    return caps;
}

SeatbeltCaps probe_uncached() { return probe_uncached(kSandboxExec); }

SeatbeltCaps probe_uncached(const fs::path& launcher) {
    std::error_code ec;
    if (!fs::is_regular_file(launcher, ec))
        return SeatbeltCaps{
            fmt::format("{} not found (Seatbelt is required for the macOS kernel tiers)", display_path(launcher)),
            false, false};
    return self_test(launcher);
}

KvoResult<ConfinedLaunch> build_confined_command(const ResolvedPolicy& policy, const fs::path& workspace,
                                                 const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                                 const SeatbeltOptions& options) {
    return build_confined_command(system_launcher(), policy, workspace, argv, extra_env, options);
}

KvoResult<ConfinedLaunch> build_confined_command(const Launcher& launcher, const ResolvedPolicy& policy,
                                                 const fs::path& workspace, const std::vector<std::string>& argv,
                                                 const EnvPairs& extra_env, const SeatbeltOptions& options) {
    // An empty command is refused before anything is created on disk.
    if (argv.empty()) return metadata_failure("empty command");
    // Without working Seatbelt the call fails, rather than running the command unconfined.
    if (!launcher.caps.present || !launcher.caps.applies)
        return metadata_failure(fmt::format(
            "macOS Seatbelt confinement is not available on this host — refusing (kvo never silently downgrades): {}",
            launcher.caps.detail.value_or("unknown")));
    std::error_code ec;
    // The plan and the git lookup work on the resolved path; a workspace that does not exist fails
    // here.
    const fs::path root = fs::canonical(workspace, ec);
    if (ec) return tl::unexpected(KvoError::with_path(SysError::from_errno(ec.value()), workspace));
    const auto guarded = with_git_paths(options, root);
    if (!guarded) return tl::unexpected(guarded.error());
    auto seatbelt_plan = plan(policy, root, *guarded);
    // The links are placed before the profile is written, so a failure here leaves no profile file
    // behind.
    if (auto ok = place_private_links(seatbelt_plan); !ok) return tl::unexpected(ok.error());
    report_unmapped(seatbelt_plan.notes);
    auto profile_file = write_profile(seatbelt_plan.profile);
    if (!profile_file) return tl::unexpected(profile_file.error());
    auto command = confined_command(launcher, policy, seatbelt_plan, profile_file->path(), argv, extra_env, options);
    // The profile file moves into the result, so it stays on disk while the launch is held.
    return ConfinedLaunch{std::move(command), std::move(seatbelt_plan), std::move(*profile_file)};
}

KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const fs::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& extra_env,
                           const SeatbeltOptions& options) {
    return run(system_launcher(), policy, workspace, argv, extra_env, options);
}

KvoResult<ExecOutcome> run(const Launcher& launcher, const ResolvedPolicy& policy, const fs::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& extra_env,
                           const SeatbeltOptions& options) {
    const auto launch = build_confined_command(launcher, policy, workspace, argv, extra_env, options);
    if (!launch) return tl::unexpected(launch.error());
    // The profile's wall_secs is the deadline the run is waited under.
    return wait_with_deadline(launch->command, policy.profile.wall_secs, argv, std::nullopt);
}

KvoResult<std::int32_t> run_interactive(const ResolvedPolicy& policy, const fs::path& workspace,
                                        const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                        const SeatbeltOptions& options) {
    return run_interactive(system_launcher(), policy, workspace, argv, extra_env, options);
}

KvoResult<std::int32_t> run_interactive(const Launcher& launcher, const ResolvedPolicy& policy,
                                        const fs::path& workspace, const std::vector<std::string>& argv,
                                        const EnvPairs& extra_env, const SeatbeltOptions& options) {
    const auto launch = build_confined_command(launcher, policy, workspace, argv, extra_env, options);
    if (!launch) return tl::unexpected(launch.error());
    auto child = spawn(launch->command, StdioSpec{});
    // A spawn failure is reported as a metadata error, while a wait failure below becomes an I/O
    // error.
    if (!child) return metadata_failure(fmt::format("confined session failed to start: {}", child.error().display()));
    const auto status = child->wait();
    if (!status) return tl::unexpected(KvoError::io(status.error()));
    return status->code_or_130();
}

SeatbeltOptions launch_options(bool interactive, std::vector<std::uint16_t> proxy_ports) {
    SeatbeltOptions options;
    options.proxy_ports = std::move(proxy_ports);
    // When HOME is unset, options.home stays empty.
    if (auto home = host_env::text("HOME")) options.home = std::filesystem::path(*home);
    options.interactive = interactive;
    return options;
}

}  // namespace kvo::seatbelt
