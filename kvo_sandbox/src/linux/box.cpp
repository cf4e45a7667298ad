#include "kvo/linux/box.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "box/helper.h"
#include "driver/self_test.h"
#include "linux/box_instructions.h"
#include "linux/fd_passing.h"
#include "kvo/linux/cgroup.h"
#include "support/host_env.h"
#include "kvo/policy/git_dirs.h"
#include "kvo/driver/run_driver.h"
#include "kvo/driver/spawn.h"
#include "support/metadata_failure.h"

namespace kvo::linux_box {

namespace fs = std::filesystem;

namespace {

// kvo-box's end of the socket its instructions and descriptors arrive on.
constexpr int kChannelFd = 3;
// Enforced by the box's mount namespace (the whole git directory is bound
// read-only), not by a grant.
constexpr std::string_view kGitHooksDeny = "$REPO/.git/hooks";

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The helper is found only relative to the executable that uses this
// library, never on PATH or through the environment: beside it in a build
// tree, in <prefix>/libexec/tarn when installed under <prefix>/bin. Beside
// comes first: a build tree may lie inside a project that confined code
// writes, where a planted ../libexec must never win over the real helper.
KvoResult<fs::path> box_helper() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return tl::unexpected(KvoError::with_path(SysError::from_errno(ec.value()), "/proc/self/exe"));
    const auto dir = self.parent_path();
    const fs::path places[] = {dir / "kvo-box", dir.parent_path() / "libexec" / "tarn" / "kvo-box"};
    for (const auto& helper : places)
        if (is_executable_file(helper)) return helper;
    return metadata_failure(fmt::format(
        "the Linux box helper is missing or not executable at {} and {} — refusing to run without confinement "
        "(fail-closed)",
        display_path(places[0]), display_path(places[1])));
}

namespace {

// The repository the workspace lies in: the nearest directory holding .git.
fs::path repository_of(const fs::path& workspace) {
    for (fs::path dir = workspace;; dir = dir.parent_path()) {
        std::error_code ec;
        if (fs::exists(dir / ".git", ec)) return dir;
        if (dir == dir.root_path()) return workspace;
    }
}

struct Places {
    fs::path work, repo;
    std::optional<std::string> home;
};

std::string expand(const std::string& entry, const Places& at) {
    auto replace = [&](std::string_view prefix, const std::string& with) -> std::optional<std::string> {
        if (entry == prefix) return with;
        if (entry.starts_with(prefix) && entry.size() > prefix.size() && entry[prefix.size()] == '/')
            return with + entry.substr(prefix.size());
        return std::nullopt;
    };
    if (auto e = replace("$WORK", at.work.string())) return *e;
    if (auto e = replace("$REPO", at.repo.string())) return *e;
    if (at.home)
        if (auto e = replace("~", *at.home)) return *e;
    return entry;
}

KvoResult<std::vector<std::string>> expand_all(const std::vector<std::string>& entries, const Places& at) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        auto path = expand(entry, at);
        if (!path.starts_with('/'))
            return metadata_failure(fmt::format(
                "policy path '{}' is not absolute once expanded, so the box cannot tell what it grants (fail-closed)",
                entry));
        out.push_back(std::move(path));
    }
    return out;
}

// Placeholders name real directories only now: check again, on the real
// paths, that no grant covers a credential (the workspace might be $HOME).
KvoResult<void> check_expanded(const ResolvedPolicy& policy, const BoxInstructions& box, const Places& at) {
    Profile expanded = policy.profile;
    expanded.fs_read = box.read;
    expanded.fs_write = box.write;
    expanded.fs_deny.clear();
    for (const auto& deny : policy.profile.fs_deny)
        if (deny != kGitHooksDeny) expanded.fs_deny.push_back(expand(deny, at));
    return validate_profile(expanded);
}

KvoResult<BoxInstructions> box_instructions(const ResolvedPolicy& policy, const fs::path& workspace,
                            const std::vector<std::string>& argv, const EnvPairs& env, const BoxOptions& options) {
    const bool interactive = options.interactive;
    std::error_code ec;
    auto work = fs::canonical(workspace, ec);
    if (ec) return tl::unexpected(KvoError::with_path(SysError::from_errno(ec.value()), workspace));
    Places at{work, repository_of(work), host_env::text("HOME")};
    const Profile& p = policy.profile;

    BoxInstructions box;
    box.argv = argv;
    for (const auto& [name, value] : apply_env_allowlist(p.env_pass, env)) box.env.push_back(name + "=" + value);
    box.cwd = work.string();
    box.interactive = interactive;
    box.proxy_port = options.proxy_port;
    box.isolate_network = p.net_mode == NetMode::Deny || options.proxy_port;
    box.unix_sockets = p.unix_sockets;
    auto read = expand_all(p.fs_read, at);
    auto write = expand_all(p.fs_write, at);
    if (!read) return tl::unexpected(read.error());
    if (!write) return tl::unexpected(write.error());
    box.read = std::move(*read);
    box.write = std::move(*write);
    if (policy.workspace_read_only) {
        // The workspace is readable, never writable, in this phase.
        std::erase(box.write, work.string());
        box.read.push_back(work.string());
    }
    // The session's own terminal, not /dev/pts: other terminals of the user
    // stay out of reach.
    if (interactive) box.write.push_back("/dev/tty");
    auto git = git_dirs::protected_paths(work);
    if (!git) return tl::unexpected(git.error());
    for (const auto& entry : *git) box.git_paths.push_back(entry.path.string());
    box.fsize_bytes = p.fsize_bytes;
    box.cpu_secs = p.cpu_secs;
    box.parent_pid = ::getpid();
    if (auto checked = check_expanded(policy, box, at); !checked) return tl::unexpected(checked.error());
    if (policy.limits.memory || policy.limits.procs)
        if (auto checked = cgroup::check_write_grants(box.write, cgroup::host_support().places); !checked)
            return tl::unexpected(checked.error());
    return box;
}

// What kvo-box reported, as the error of the run; nothing when the command
// started.
KvoResult<void> setup_failure(const BoxLaunch& launch, const std::vector<std::string>& argv) {
    char buf[4096];
    ssize_t n = ::read(launch.report.get(), buf, sizeof buf);
    if (n <= 0) return {};
    std::string line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    auto first = line.find('\t');
    auto second = first == std::string::npos ? std::string::npos : line.find('\t', first + 1);
    std::string step = line.substr(0, first);
    int err = second == std::string::npos ? 0 : std::atoi(line.substr(first + 1, second - first - 1).c_str());
    std::string detail = second == std::string::npos ? std::string() : line.substr(second + 1);
    std::string cause = detail.empty() ? SysError::from_errno(err).display() : detail;
    if (step == "exec")
        return metadata_failure(fmt::format("failed to run `{}`: {}", fmt::join(argv, " "), cause));
    // A failed step is this host refusing the tier: the same refusal the
    // self-test would have given, since this launch stands in for it.
    return tl::unexpected(process_tier_not_functional(
        fmt::format("the Linux box could not be set up ({}): {} — nothing was run (fail-closed)", step, cause)));
}

}  // namespace

KvoResult<BoxHelper> BoxHelper::start(Start how) {
    auto helper = box_helper();
    if (!helper) return tl::unexpected(helper.error());
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return tl::unexpected(KvoError::io(SysError::last()));
    UniqueFd ours(channel[0]);
    const UniqueFd theirs(channel[1]);
    Command command;
    command.program = *helper;
    command.argv = {"kvo-box"};
    command.pass_fds = {{theirs.get(), kChannelFd}};
    // Nothing of the tool's: its standard streams (the terminal, a pipe
    // someone waits on to close) reach the box only when handed over.
    const StdioSpec null_stdio{Stdio::Null, Stdio::Null, Stdio::Null};
    auto child = how == Start::CopyWhenAlone ? spawn_copy(box::serve_box_instructions, "kvo-box", command, null_stdio)
                                             : tl::unexpected(SysError::from_errno(EBUSY));
    if (!child) child = spawn(command, null_stdio);
    if (!child)
        return metadata_failure(fmt::format("the Linux box helper {} could not be started: {} — nothing was run (fail-closed)",
                                            display_path(*helper), child.error().display()));
    return BoxHelper(std::move(*child), std::move(ours));
}

KvoResult<void> BoxHelper::hand_over(std::string_view instructions, std::span<const int> fds) {
    const bool sent = send_message(channel_.get(), instructions, fds);
    const int err = errno;
    channel_.reset();
    if (!sent) return tl::unexpected(KvoError::io(SysError::from_errno(err)));
    return {};
}

namespace {

std::mutex g_prestarted_mutex;
std::optional<BoxHelper> g_prestarted;

// The prestarted helper, or a new one when there is none. Either started
// within this command, so its walk of /etc is no older than the command.
KvoResult<BoxHelper> take_box_helper() {
    {
        const std::lock_guard lock(g_prestarted_mutex);
        if (g_prestarted) {
            BoxHelper helper = std::move(*g_prestarted);
            g_prestarted.reset();
            return helper;
        }
    }
    return BoxHelper::start();
}

KvoResult<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(KvoError::io(SysError::last()));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Hands the launch to its helper with the box's standard streams. A
// prestarted helper that died while it waited (killed from outside) is
// replaced once by a fresh one.
KvoResult<void> hand_over(BoxLaunch& launch, int in, int out, int err) {
    std::vector<int> fds{in, out, err, launch.report_for_child.get()};
    if (launch.proxy_channel_for_child) fds.push_back(launch.proxy_channel_for_child.get());
    auto sent = launch.helper.hand_over(launch.instructions, fds);
    if (!sent) {
        auto fresh = BoxHelper::start();
        if (!fresh) return tl::unexpected(fresh.error());
        launch.helper = std::move(*fresh);
        sent = launch.helper.hand_over(launch.instructions, fds);
    }
    launch.report_for_child.reset();
    launch.proxy_channel_for_child.reset();
    if (!sent)
        return metadata_failure(fmt::format("the Linux box helper could not be given its instructions: {} — nothing "
                                            "was run (fail-closed)",
                                            sent.error().display()));
    return {};
}

}  // namespace

void prestart_box_helper() {
    const std::lock_guard lock(g_prestarted_mutex);
    if (g_prestarted) return;
    if (auto helper = BoxHelper::start(BoxHelper::Start::CopyWhenAlone)) g_prestarted.emplace(std::move(*helper));
}

KvoResult<BoxLaunch> build_confined_command(const ResolvedPolicy& policy, const fs::path& workspace,
                                            const std::vector<std::string>& argv, const EnvPairs& env,
                                            const BoxOptions& options) {
    if (argv.empty()) return metadata_failure("empty command");
    auto box = box_instructions(policy, workspace, argv, env, options);
    if (!box) return tl::unexpected(box.error());
    auto held = cgroup::BoxCgroup::for_policy(policy);
    if (!held) return tl::unexpected(held.error());
    if (*held) {
        box->cgroup_tasks = (*held)->join_files();
        box->init_cgroup = (*held)->init_cgroup();
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC | O_NONBLOCK) != 0) return tl::unexpected(KvoError::io(SysError::last()));
    UniqueFd report_read(report[0]);
    UniqueFd report_write(report[1]);
    auto helper = take_box_helper();
    if (!helper) return tl::unexpected(helper.error());

    BoxLaunch launch{.helper = std::move(*helper),
                     .instructions = to_json(*box),
                     .report = std::move(report_read),
                     .report_for_child = std::move(report_write),
                     .proxy_channel = {},
                     .proxy_channel_for_child = {},
                     .cgroup = std::move(*held)};
    if (options.proxy_port) {
        int channel[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
            return tl::unexpected(KvoError::io(SysError::last()));
        launch.proxy_channel.reset(channel[0]);
        launch.proxy_channel_for_child.reset(channel[1]);
    }
    return launch;
}

KvoResult<ExecOutcome> run_launch(BoxLaunch& launch, const ResolvedPolicy& policy,
                                  const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) return tl::unexpected(KvoError::io(SysError::last()));
    auto out = make_pipe();
    if (!out) return tl::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return tl::unexpected(err.error());
    if (auto sent = hand_over(launch, null_in.get(), out->second.get(), err->second.get()); !sent)
        return tl::unexpected(sent.error());
    // Only the box holds the write ends now, so the reads end with it.
    out->second.reset();
    err->second.reset();
    auto outcome = wait_captured(launch.helper.child(), std::move(out->first), std::move(err->first),
                                 policy.profile.wall_secs, start);
    if (auto failed = setup_failure(launch, argv); !failed) return tl::unexpected(failed.error());
    if (outcome && launch.cgroup) outcome->limits_hit = launch.cgroup->limits_hit();
    return outcome;
}

KvoResult<InteractiveOutcome> run_launch_interactive(BoxLaunch& launch, const std::vector<std::string>& argv) {
    if (auto sent = hand_over(launch, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO); !sent)
        return tl::unexpected(sent.error());
    auto status = launch.helper.child().wait();
    if (!status) return tl::unexpected(KvoError::io(status.error()));
    if (auto failed = setup_failure(launch, argv); !failed) return tl::unexpected(failed.error());
    InteractiveOutcome outcome;
    outcome.exit_code = status->code_or_130();
    if (launch.cgroup) outcome.limits_hit = launch.cgroup->limits_hit();
    return outcome;
}

KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const fs::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& env) {
    auto launch = build_confined_command(policy, workspace, argv, env, BoxOptions{});
    if (!launch) return tl::unexpected(launch.error());
    return run_launch(*launch, policy, argv);
}

KvoResult<InteractiveOutcome> run_interactive(const ResolvedPolicy& policy, const fs::path& workspace,
                               const std::vector<std::string>& argv, const EnvPairs& env) {
    auto launch = build_confined_command(policy, workspace, argv, env, BoxOptions{.interactive = true, .proxy_port = std::nullopt});
    if (!launch) return tl::unexpected(launch.error());
    return run_launch_interactive(*launch, argv);
}

}  // namespace kvo::linux_box
