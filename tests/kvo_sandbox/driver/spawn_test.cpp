/*
 * Exercises spawn and spawn_copy against real child processes. spawn is checked for exit codes and
 * signal deaths, for failures before exec reaching the parent as errno values, for PATH lookup in
 * the command's own environment, and for working directory, resource limits and new session. It is
 * also checked for standard streams, descriptor passing, signal masks in parent and child, and
 * kill-and-reap when an unwaited Child is dropped. spawn_copy is checked for running a function in
 * a copy that keeps no stray descriptors or environment and shows its own name in /proc, and for
 * being refused while another thread runs.
 */
#include "kvo/driver/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "policy_test_support.h"
#include "run_test_support.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

// Runs script under /bin/sh with argv[0] "sh" and an environment holding only PATH, so results do
// not depend on the runner's environment.
Command shell(const std::string& script) {
    Command command;
    command.program = "/bin/sh";
    command.argv = {"sh", "-c", script};
    command.env = {"PATH=/usr/bin:/bin"};
    return command;
}

// Everything the child wrote to standard output, and how it ended.
struct Finished {
    std::string out;
    std::optional<std::int32_t> code;
};

// Reads standard output to end of file before waiting, because a child that fills the pipe would
// otherwise block forever while the parent sits in wait. code stays empty when wait fails or the
// child died by a signal.
Finished finish(Child child) {
    Finished result;
    const UniqueFd out = child.take_stdout();
    char buf[4096];
    ssize_t got = 0;
    while ((got = ::read(out.get(), buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(got));
    const auto status = child.wait();
    EXPECT_TRUE(status.has_value());
    if (status) result.code = status->code();
    return result;
}

// Standard input comes from the null device, output goes through a pipe and standard error is
// inherited. A failed spawn records its error text and yields an empty Finished, so the caller's
// expectation fails instead of touching an absent Child.
Finished run_shell(Command command) {
    auto child = spawn(command, StdioSpec{Stdio::Null, Stdio::Pipe, Stdio::Inherit});
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().display());
    if (!child) return {};
    return finish(std::move(*child));
}

// The second child kills its own shell with SIGKILL, so code() is empty and code_or_130
// substitutes 130; status_text prints a code as Some(n) and no code as None.
TEST(Spawn, ExitStatusAndSignal) {
    EXPECT_EQ(run_shell(shell("exit 3")).code, 3);
    auto killed = spawn(shell("kill -KILL $$"), StdioSpec{});
    ASSERT_TRUE(killed.has_value());
    const auto status = killed->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), std::nullopt);
    EXPECT_EQ(status->code_or_130(), 130);
    EXPECT_EQ(status_text(3), "Some(3)");
    EXPECT_EQ(status_text(std::nullopt), "None");
}

// Each case must fail inside spawn, before the program runs, with the child's errno carried back
// as the error code. The limit case asks for an unlimited RLIMIT_NOFILE, above the hard limit,
// which setrlimit refuses with EPERM for an unprivileged process.
TEST(Spawn, FailuresBeforeExecReachTheParentAsErrno) {
    test::TempDir dir;
    const auto not_executable = dir.path() / "script";
    // Written without an execute bit, so exec fails with EACCES although the file exists.
    test::write_text(not_executable, "#!/bin/sh\n");
    struct Case {
        const char* name;
        Command command;
        int expected;
    };
    Command missing = shell("true");
    missing.program = "kvo-no-such-program";
    Command absolute = shell("true");
    absolute.program = dir.path() / "absent";
    Command denied = shell("true");
    denied.program = not_executable;
    Command bad_cwd = shell("true");
    bad_cwd.cwd = dir.path() / "no-such-dir";
    Command bad_limit = shell("true");
    bad_limit.rlimits = {{RLIMIT_NOFILE, RLIM_INFINITY}};
    const std::vector<Case> cases{
        {"not on PATH", missing, ENOENT},
        {"absolute path absent", absolute, ENOENT},
        {"not executable", denied, EACCES},
        {"working directory absent", bad_cwd, ENOENT},
        {"limit above the hard limit", bad_limit, EPERM},
    };
    for (const auto& c : cases) {
        const auto child = spawn(c.command, StdioSpec{});
        ASSERT_FALSE(child.has_value()) << c.name;
        EXPECT_EQ(child.error().code(), c.expected) << c.name;
    }
}

// The tool exists only in a temporary directory listed second on the command's PATH, after a
// directory that does not exist; finding it shows the search uses command.env and moves past
// entries that fail.
TEST(Spawn, LooksUpTheProgramInTheCommandsOwnPath) {
    test::TempDir dir;
    const auto tool = dir.path() / "kvo-test-tool";
    test::write_text(tool, "#!/bin/sh\necho found\n");
    ::chmod(tool.c_str(), 0755);
    Command command;
    command.program = "kvo-test-tool";
    command.argv = {"kvo-test-tool"};
    command.env = {"PATH=/nonexistent:" + dir.path().string()};
    EXPECT_EQ(run_shell(command).out, "found\n");
}

TEST(Spawn, AppliesDirectoryLimitsAndSession) {
    test::TempDir dir;
    // ulimit -f reports in 512-byte blocks (1048576 / 512 = 2048). The sixth field of
    // /proc/$$/stat is the session id, which equals the shell's pid only when it leads a new
    // session.
    Command command = shell("pwd; ulimit -f; ulimit -c; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader");
    command.cwd = dir.path();
    command.new_session = true;
    command.rlimits = {{RLIMIT_FSIZE, 1048576}, {RLIMIT_CORE, 0}};
    EXPECT_EQ(run_shell(command).out, dir.path().string() + "\n2048\n0\nleader\n");
}

TEST(Spawn, StandardInputFromTheNullDevice) {
    EXPECT_EQ(run_shell(shell("wc -c")).out, "0\n");
}

TEST(Spawn, OnlyPassedDescriptorsReachTheChild) {
    // A descriptor without close-on-exec, as an embedding program might leak.
    const UniqueFd leaked(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // The child prints to stdout only if the leaked descriptor's number is open in it, and writes
    // through descriptor 7, which pass_fds maps to the pipe's write end.
    Command command = shell("[ -e /proc/self/fd/" + std::to_string(leaked.get()) +
                            " ] && echo leaked; echo passed >&7");
    command.pass_fds = {{write_end.get(), 7}};
    const auto result = run_shell(command);
    write_end.reset();
    EXPECT_EQ(result.out, "");
    // Zeroed, so the seven bytes read form a terminated string.
    char buf[64] = {};
    EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), 7);
    EXPECT_EQ(std::string(buf), "passed\n");
}

TEST(Spawn, ChildStartsWithNoSignalsBlocked) {
    // SIGTERM is blocked in this thread only around the spawn. Had the child inherited the mask,
    // its shell would survive kill -TERM and exit 0, so an empty code shows it started unblocked.
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
    const auto result = run_shell(shell("kill -TERM $$; exit 0"));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(result.code, std::nullopt);
}

// The parent blocks every signal while the child shares its memory, and
// only for that long.
TEST(Spawn, LeavesTheParentsSignalMaskAsItWas) {
    sigset_t before, after;
    // Snapshots the mask before and after one spawn, then compares membership of every signal from
    // 1 to NSIG - 1.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    EXPECT_EQ(run_shell(shell("exit 0")).code, 0);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;
}

TEST(Spawn, DroppingAnUnwaitedChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        auto child = spawn(shell("exec sleep 60"), StdioSpec{Stdio::Null, Stdio::Null, Stdio::Null});
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
    }
    // ESRCH from a null signal means the pid no longer exists even as an unreaped zombie, so
    // dropping the Child both killed and reaped it.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// The copy's view of itself, written on descriptor 3; it then waits for
// that descriptor to close, so that the test can look at it from outside.
std::vector<int> g_stray_fds;

// Runs inside the copy. F_GETFD fails on a closed descriptor, which marks each stray as closed.
// The read then blocks until the test closes its end of the socket, keeping the copy alive for
// inspection through /proc; _exit ends it without running the test process's exit handlers.
void report_and_wait() {
    std::string seen;
    for (const int fd : g_stray_fds) seen += ::fcntl(fd, F_GETFD) < 0 ? "closed " : "open ";
    seen += environ == nullptr || *environ == nullptr ? ", no environment" : ", an environment";
    [[maybe_unused]] auto written = ::write(3, seen.data(), seen.size());
    char byte = 0;
    [[maybe_unused]] auto got = ::read(3, &byte, 1);
    ::_exit(0);
}

// Returns what the file holds, or an empty string when it cannot be opened.
std::string read_all(const fs::path& path) {
    std::string text;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[4096];
    ssize_t got = 0;
    while (fd && (got = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
    return text;
}

// What /proc shows of the copy (its command line and environment) is
// wiped, not inherited: the test's own process shows both.
TEST(SpawnCopy, HoldsOnlyWhatItIsGiven) {
    int channel[2];
    // ours stays with the test; theirs is moved to a number of at least 50, so mapping it to 3
    // through pass_fds really renumbers it.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    UniqueFd ours(channel[0]);
    UniqueFd theirs(::fcntl(channel[1], F_DUPFD_CLOEXEC, 50));
    ::close(channel[1]);
    // Inherited without close-on-exec, numbered below and above the passed
    // descriptor.
    const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // F_DUPFD leaves close-on-exec clear, so these two would survive exec; the copy must still
    // report both closed.
    const UniqueFd low(::fcntl(null.get(), F_DUPFD, 30));
    const UniqueFd high(::fcntl(null.get(), F_DUPFD, 60));
    ASSERT_TRUE(theirs && low && high);
    g_stray_fds = {low.get(), high.get()};
    Command setup;
    setup.pass_fds = {{theirs.get(), 3}};
    auto child = spawn_copy(report_and_wait, "kvo-copy", setup, StdioSpec{Stdio::Null, Stdio::Null, Stdio::Null});
    ASSERT_TRUE(child.has_value()) << child.error().display();
    theirs.reset();
    char buf[128] = {};
    // Leaves one byte of buf as the terminating zero.
    ASSERT_GT(::read(ours.get(), buf, sizeof buf - 1), 0);
    EXPECT_EQ(std::string(buf), "closed closed , no environment");

    const fs::path proc = "/proc/" + std::to_string(child->pid());
    EXPECT_NE(read_all("/proc/self/environ").find("PATH="), std::string::npos);
    EXPECT_EQ(read_all(proc / "environ").find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(read_all("/proc/self/cmdline").find("kvo-copy"), std::string::npos);
    // c_str stops at the first NUL, so only the first argument is compared.
    EXPECT_EQ(read_all(proc / "cmdline").c_str(), std::string("kvo-copy"));
    EXPECT_EQ(read_all(proc / "comm"), "kvo-copy\n");
    // Closing ours makes the copy's read on descriptor 3 return, so it exits 0 and wait can reap
    // it.
    ours.reset();
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), 0);
}

TEST(SpawnCopy, RefusedWhileAnotherThreadRuns) {
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    const UniqueFd ours(channel[0]);
    const UniqueFd theirs(channel[1]);
    Command setup;
    setup.pass_fds = {{theirs.get(), 3}};
    std::promise<void> release;
    // The thread stays alive, blocked on the future, through the whole spawn_copy call, so the
    // process has a second thread and the copy is refused with EBUSY.
    std::thread other([done = release.get_future()]() mutable { done.wait(); });
    const auto refused = spawn_copy(report_and_wait, "kvo-copy", setup, StdioSpec{});
    release.set_value();
    other.join();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), EBUSY);
    // Control: alone again, the copy starts.
    EXPECT_TRUE(spawn_copy(report_and_wait, "kvo-copy", setup, StdioSpec{}).has_value());
}

}  // namespace
}  // namespace kvo
