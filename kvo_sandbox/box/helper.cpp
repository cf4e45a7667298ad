// The box helper: starts one command inside the box. It runs as kvo-box,
// a fresh single-threaded program the tool execs, or as a copy of a tool
// that has no other thread yet (spawn_copy), which saves that exec and the
// C library's start-up. Either way every step below may allocate and take
// locks freely: none of it runs between fork and exec of a threaded
// process. A copy holds the tool's code and what the tool held then (its
// command line), never its environment: spawn_copy wipes that.
//
// Descriptor 3 is a UNIX socket from the tool. The tool may start the helper
// before it knows what to run; the helper does what needs no instructions
// (root's walk of /etc) and then waits there for them: the instructions
// (BoxInstructions as JSON) with the descriptors that become the box's
// standard input, output and error, the report pipe (4) and, for a
// supervised box, the channel the proxy listener goes back on (5). A failed
// step writes "step\terrno\tdetail" on the report pipe and the command never
// starts; a successful exec closes it silently.
//
// Three processes: this one (the keeper, outside the new PID namespace),
// the box's init (PID 1 inside, reaps and forwards signals), and the
// command. When the init exits, the kernel kills everything left in the box.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "linux/box_instructions.h"
#include "linux/fd_passing.h"
#include "helper.h"
#include "cgroup.h"
#include "landlock.h"
#include "mounts.h"
#include "namespaces.h"
#include "network_holder.h"
#include "privileges.h"
#include "proxy_listener.h"
#include "sensitive_paths.h"
#include "syscall_filter.h"

namespace kvo::box {
namespace {

constexpr int kInstructionsFd = 3;
constexpr int kReportFd = 4;
constexpr int kProxyChannelFd = 5;
constexpr int kSetupFailed = 125;

[[noreturn]] void report_and_exit(const BoxFailure& f) {
    std::string line = f.step + "\t" + std::to_string(f.err) + "\t" + f.detail + "\n";
    [[maybe_unused]] auto n = ::write(kReportFd, line.data(), line.size());
    ::_exit(kSetupFailed);
}

void check(const Step& step) {
    if (!step) report_and_exit(step.error());
}

// The instructions, with their descriptors put in place. Nothing can be
// reported before the report pipe is: a channel that closes without a
// message (the tool went away, or chose not to run a box) just ends this.
std::string receive_instructions() {
    auto received = receive_message(kInstructionsFd, 5);
    if (!received || received->fds.size() < 4) ::_exit(kSetupFailed);
    auto& fds = received->fds;
    // Each moves above every target first, so that no placement overwrites
    // a descriptor still to be placed; the report pipe goes first.
    for (auto& fd : fds) fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kProxyChannelFd + 1));
    if (!fds[3] || ::dup2(fds[3].get(), kReportFd) < 0) ::_exit(kSetupFailed);
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, kReportFd, kProxyChannelFd};
    for (size_t i = 0; i < fds.size(); ++i)
        if (i != 3 && (!fds[i] || ::dup2(fds[i].get(), targets[i]) < 0))
            report_and_exit({"instructions: descriptors", errno, {}});
    return std::move(received->bytes);
}

// Nothing the tool had open may reach the box: only 0-2, the report pipe
// and (until the listener is handed over) the proxy channel.
void close_stray_descriptors() {
    ::syscall(SYS_close_range, kInstructionsFd, kInstructionsFd, 0);
    ::syscall(SYS_close_range, kProxyChannelFd + 1, ~0U, 0);
    ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(kProxyChannelFd, F_SETFD, FD_CLOEXEC);
}

// Dies with the parent: a box must not outlive the tool (or the keeper).
void die_with_parent(pid_t expected_parent, const char* step) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit({step, errno, {}});
    if (::getppid() != expected_parent) report_and_exit({step, ESRCH, "the parent is gone"});
}

pid_t g_child = 0;

void forward(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

// SIGTERM and SIGHUP go on to the child. SIGINT and SIGQUIT come from the
// terminal, which already delivers them to the whole foreground group.
void forward_signals() {
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

// Ends this process the way `status` ended the command: same exit code, or
// the same signal (without a core file).
[[noreturn]] void mirror(int status) {
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

const char* env_value(const BoxInstructions& box, std::string_view name) {
    for (const auto& pair : box.env)
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return pair.c_str() + name.size() + 1;
    return nullptr;
}

// execve, searching the box's own PATH for a bare name. The first error
// other than "not there" is the one worth reporting.
[[noreturn]] void exec_command(const BoxInstructions& box) {
    std::vector<char*> argv, envp;
    for (const auto& a : box.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : box.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const std::string& program = box.argv.front();
    if (program.find('/') != std::string::npos) {
        ::execve(program.c_str(), argv.data(), envp.data());
        report_and_exit({"exec", errno, {}});
    }
    const char* path = env_value(box, "PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    int err = ENOENT;
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        ::execve(candidate.c_str(), argv.data(), envp.data());
        if (errno != ENOENT && errno != ENOTDIR && err == ENOENT) err = errno;
        start = end + 1;
    }
    report_and_exit({"exec", err, {}});
}

// The command: limits, privileges, Landlock, seccomp, exec, in that order.
[[noreturn]] void command(const BoxInstructions& box, UniqueFd ruleset, int status_fd) {
    ::close(status_fd);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    die_with_parent(1, "command: parent death signal");
    if (::chdir(box.cwd.c_str()) != 0) report_and_exit({"chdir " + box.cwd, errno, {}});
    check(add_proc_grants(ruleset, box));
    check(apply_limits(box));
    check(drop_privileges());
    check(restrict_self(ruleset));
    ruleset.reset();
    check(load_seccomp(box.unix_sockets));
    exec_command(box);
}

// PID 1 of the box: a fresh /proc, then the command; reaps every orphan
// and reports the command's status to the keeper.
[[noreturn]] void init(const BoxInstructions& box, UniqueFd ruleset, int status_fd) {
    // The keeper lives outside this PID namespace, where it has no number.
    die_with_parent(0, "init: parent death signal");
    check(mount_proc());
    pid_t child = ::fork();
    if (child < 0) report_and_exit({"fork command", errno, {}});
    if (child == 0) command(box, std::move(ruleset), status_fd);
    ruleset.reset();
    g_child = child;
    forward_signals();
    ::close(kReportFd);
    int status = 0;
    for (;;) {
        int s = 0;
        pid_t done = ::wait(&s);
        if (done == child) {
            status = s;
            break;
        }
        if (done < 0 && errno != EINTR) break;
    }
    [[maybe_unused]] auto n = ::write(status_fd, &status, sizeof status);
    ::_exit(0);
}

[[noreturn]] void keeper(const BoxInstructions& box, const std::set<std::string>& sensitive) {
    check(join_cgroups(box));
    auto init_cgroup = open_init_cgroup(box);
    if (!init_cgroup) report_and_exit(init_cgroup.error());
    if (!box.interactive && ::getsid(0) != ::getpid() && ::setsid() < 0) report_and_exit({"setsid", errno, {}});
    die_with_parent(box.parent_pid, "parent death signal");
    check(enter_namespaces(box.isolate_network));
    if (box.isolate_network) check(loopback_up());
    if (box.proxy_port) check(hand_over_proxy_listener(*box.proxy_port, kProxyChannelFd));
    ::close(kProxyChannelFd);
    check(private_mounts());
    check(build_view(box));
    auto ruleset = build_ruleset(box, sensitive);
    if (!ruleset) report_and_exit(ruleset.error());

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) report_and_exit({"status pipe", errno, {}});
    auto started = start_init(*init_cgroup, box);
    if (!started) report_and_exit(started.error());
    const pid_t child = *started;
    if (child == 0) {
        ::close(status_pipe[0]);
        init_cgroup->reset();
        init(box, std::move(*ruleset), status_pipe[1]);
    }
    ruleset->reset();
    init_cgroup->reset();
    g_child = child;
    forward_signals();
    ::close(status_pipe[1]);
    ::close(kReportFd);
    int status = 0;
    bool reported = ::read(status_pipe[0], &status, sizeof status) == sizeof status;
    int init_status = wait_for(child);
    mirror(reported ? status : init_status);
}

}  // namespace

void serve_box_instructions() {
    // Needs nothing from the instructions: done while the tool plans.
    const auto sensitive = sensitive_paths();
    auto text = receive_instructions();
    close_stray_descriptors();
    auto box = kvo::box_instructions_from_json(text);
    if (!box) report_and_exit({"instructions", EINVAL, box.error().display()});
    if (box->argv.empty()) report_and_exit({"instructions", EINVAL, "empty command"});
    keeper(*box, sensitive);
}

}  // namespace kvo::box

