/*
 * Tests the command drivers end to end by running real shell commands. run_with_env is checked
 * for: killing the whole process group at the deadline, draining both pipes at once, keeping only
 * the two ends of each stream with a count of the dropped middle, exit code and peak memory,
 * environment filtering, working directory and error messages. Further tests check
 * wait_with_deadline against an outside signal, refusals before anything starts, run_interactive
 * exit codes, the host probe, the capabilities report, and that verify_exec runs its self-test
 * only once. Several assertions expect a Linux host with Landlock and seccomp.
 */
#include "kvo/driver/run_driver.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "kvo/driver/capabilities.h"
#include "kvo/driver/host_probe.h"
#include "policy_test_support.h"
#include "run_test_support.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;
using test::metadata_of;
using test::policy_for;

constexpr std::uint64_t kThreeMiB = 3 * 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * 1024 * 1024;
// The number of bytes kept at each end of a captured stream.
constexpr std::size_t kEdge = kCapturedEdgeBytes;

// Runs "sh -c script" under the Workspace claim in the current directory, with a 600-second
// deadline unless given.
KvoResult<ExecOutcome> run_sh(const std::string& script, std::uint64_t wall_secs = 600,
                              const EnvPairs& injected = {}) {
    return run_with_env(policy_for(IsolationClaim::Workspace, wall_secs), fs::current_path(), {"sh", "-c", script},
                        injected);
}

// Bytes that differ from their neighbours, so a wrong offset shows.
std::string numbered_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // 251 is prime, so the pattern does not line up with power-of-two sizes: byte 251 is 0 again
    // and byte 256 is 5. A slice taken from the wrong offset therefore compares unequal.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// The process's peak resident size so far, in KiB.
std::uint64_t peak_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kilobytes. It is a peak that never falls, so a difference of two
    // readings bounds how far memory grew in between.
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}

std::set<std::string> variable_names(const std::string& env_output) {
    std::set<std::string> names;
    std::istringstream lines(env_output);
    // The name is each line up to its first '='; a line without one is taken whole.
    for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('=')));
    return names;
}

TEST(RunWithEnv, DeadlineKillsTheWholeProcessGroup) {
    test::TempDir dir;
    const auto grandchild_pid = dir.path() / "grandchild";
    // sh backgrounds a sleep, writes its pid to the file and waits. With a one-second deadline,
    // the grandchild being dead afterwards shows the whole group was killed, not just sh.
    const auto outcome =
        run_sh("sleep 300 & echo $! > '" + grandchild_pid.string() + "'; wait", /*wall_secs=*/1);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_TRUE(outcome->timed_out);
    EXPECT_EQ(outcome->exit_code, std::nullopt);
    const auto pid = static_cast<pid_t>(std::stol(test::slurp(grandchild_pid)));
    EXPECT_TRUE(test::process_is_dead(pid));
}

TEST(RunWithEnv, DrainsBothStreamsConcurrently) {
    // Standard error first: a driver reading standard output to the end
    // before the other would wait forever on a child blocked on a full pipe.
    const auto outcome = run_sh("head -c 3145728 /dev/zero >&2; head -c 3145728 /dev/zero");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->stdout_bytes.size() + outcome->stdout_dropped, kThreeMiB);
    EXPECT_EQ(outcome->stderr_bytes.size() + outcome->stderr_dropped, kThreeMiB);
    EXPECT_EQ(outcome->exit_code, 0);
}

TEST(RunWithEnv, KeepsTheTwoEndsOfEachStream) {
    test::TempDir dir;
    // The sizes cover: empty; exactly 2*kEdge, kept whole with 0 dropped; 2*kEdge+1, where one
    // middle byte is dropped; and a large odd size.
    for (const std::size_t size : {std::size_t{0}, 2 * kEdge, 2 * kEdge + 1, std::size_t{kThreeMiB} + 7}) {
        SCOPED_TRACE(size);
        const auto printed = numbered_bytes(size);
        const auto file = (dir.path() / "printed").string();
        test::write_text(file, printed);
        const auto outcome = run_sh("cat '" + file + "'; cat '" + file + "' >&2");
        ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
        // For 2*kEdge+1 bytes, kept is the first kEdge bytes plus the last kEdge bytes, starting
        // at offset kEdge+1, so dropped is 1.
        const auto kept = size <= 2 * kEdge ? printed : printed.substr(0, kEdge) + printed.substr(size - kEdge);
        const std::uint64_t dropped = size - kept.size();
        EXPECT_TRUE(outcome->stdout_bytes == kept);
        EXPECT_TRUE(outcome->stderr_bytes == kept);
        EXPECT_EQ(outcome->stdout_dropped, dropped);
        EXPECT_EQ(outcome->stderr_dropped, dropped);
    }
}

// A box that prints without end must not grow the host's memory with it:
// through the Linux box and unconfined, a run printing 1 GiB keeps its two
// ends and counts the rest; a small output, the control, is kept whole.
TEST(RunWithEnv, PrintingAGibibyteKeepsMemoryBounded) {
    test::TempDir dir;
    for (const auto claim : {IsolationClaim::Workspace, IsolationClaim::Process}) {
        SCOPED_TRACE(to_text(claim));
        const auto policy = policy_for(claim);
        const auto small = run_with_env(policy, dir.path(), {"printf", "small"}, {});
        ASSERT_TRUE(small.has_value()) << small.error().display();
        EXPECT_EQ(small->stdout_bytes, "small");
        EXPECT_EQ(small->stdout_dropped, 0u);

        // The limit is 200 MiB, given in KiB, against 1 GiB of output. Without the bound, the
        // process would grow by at least the captured gigabyte.
        const auto before = peak_rss_kib();
        const auto huge = run_with_env(policy, dir.path(), {"head", "-c", std::to_string(kGiB), "/dev/zero"}, {});
        const auto grown = peak_rss_kib() - before;
        ASSERT_TRUE(huge.has_value()) << huge.error().display();
        EXPECT_EQ(huge->exit_code, 0) << huge->stderr_bytes;
        EXPECT_TRUE(huge->stdout_bytes == std::string(2 * kEdge, '\0'));
        // The kept bytes are 2*kEdge zeros, and the rest of the gibibyte is counted as dropped.
        EXPECT_EQ(huge->stdout_dropped, kGiB - 2 * kEdge);
        EXPECT_LT(grown, 200u * 1024) << "KiB";
    }
}

TEST(RunWithEnv, ReportsExitCodeAndUsage) {
    // The shell keeps 64 MiB of command output in memory.
    const auto outcome = run_sh("x=$(head -c 67108864 /dev/zero | tr '\\0' a); exit 3");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->exit_code, 3);
    EXPECT_FALSE(outcome->timed_out);
    EXPECT_FALSE(outcome->egress.has_value());
    ASSERT_TRUE(outcome->max_rss_kb.has_value());
    // Together with the next check this pins the unit. 64 MiB read as MiB would be 64, below
    // 65536; read as bytes it would be 67108864, above 16777216.
    EXPECT_GE(*outcome->max_rss_kb, 64u * 1024);         // KiB, not divided again
    EXPECT_LT(*outcome->max_rss_kb, 16u * 1024 * 1024);  // and not bytes
}

TEST(RunWithEnv, PassesOnlyTheAllowedEnvironment) {
    const test::ScopedEnv passed("KVO_TEST_PASSED", "host");
    const test::ScopedEnv hidden("KVO_TEST_HIDDEN", "secret");
    auto policy = policy_for(IsolationClaim::Workspace);
    // KVO_TEST_UNSET is allowed but not set on the host, so it does not appear. KVO_TEST_HIDDEN is
    // set but not allowed. The injected variable appears without being listed, so exactly three
    // names are expected.
    policy.profile.env_pass = {"PATH", "KVO_TEST_PASSED", "KVO_TEST_UNSET"};
    const auto outcome = run_with_env(policy, fs::current_path(), {"env"}, {{"KVO_TEST_INJECTED", "1"}});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(variable_names(outcome->stdout_bytes),
              (std::set<std::string>{"PATH", "KVO_TEST_PASSED", "KVO_TEST_INJECTED"}));
}

TEST(RunWithEnv, RunsInTheWorkingDirectory) {
    test::TempDir dir;
    const auto outcome = run_with_env(policy_for(IsolationClaim::Workspace), dir.path(), {"pwd"}, {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->stdout_bytes, dir.path().string() + "\n");
}

TEST(RunWithEnv, MissingProgramNamesTheWholeCommandLine) {
    const auto outcome = run_with_env(policy_for(IsolationClaim::Workspace), fs::current_path(),
                                      {"kvo-no-such-program", "--flag", "two words"}, {});
    // The argv is joined with plain spaces, so "two words" appears unquoted.
    EXPECT_EQ(metadata_of(outcome),
              "failed to run `kvo-no-such-program --flag two words`: No such file or directory (os error 2)");
}

TEST(WaitWithDeadline, SignalFromOutsideIsNoExitCodeAndNoTimeout) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "pid";
    Command command;
    command.program = "/bin/sleep";
    command.argv = {"sleep", "300"};
    command.new_session = true;
    // Starts as an error, so a runner that never assigns it fails the assertion below.
    KvoResult<ExecOutcome> outcome = tl::unexpected(KvoError::internal("not run"));
    std::thread runner([&] { outcome = wait_with_deadline(command, 600, command.argv, pid_file); });
    std::string pid;
    while ((pid = test::slurp(pid_file)).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM), 0);
    runner.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    // A death by a signal from outside gives no exit code and is not counted as a timeout.
    EXPECT_EQ(outcome->exit_code, std::nullopt);
    EXPECT_FALSE(outcome->timed_out);
}

// Each claim is refused by both drivers with its own message. The marker never existing shows that
// no command was started.
TEST(RunDrivers, RefuseWithoutStartingAnything) {
    test::TempDir dir;
    const auto marker = dir.path() / "started";
    const std::vector<std::string> argv{"sh", "-c", "touch '" + marker.string() + "'"};
    struct Case {
        IsolationClaim claim;
        std::string captured;
        std::string interactive;
    };
    // Without a scratch directory in the project's state.
    const auto no_scratch = [](std::string_view tier) {
        return "the " + std::string(tier) +
               " tier needs a private scratch directory in the project's state and none was given — refusing";
    };
    const std::vector<Case> cases{
        {IsolationClaim::HardenedContainer, "no backend for isolation claim 'hardened-container'",
         "no interactive backend for isolation claim 'hardened-container'"},
        {IsolationClaim::Container, no_scratch("container"), no_scratch("container")},
        {IsolationClaim::Microvm, no_scratch("microvm"), no_scratch("microvm")},
    };
    for (const auto& c : cases) {
        const auto policy = policy_for(c.claim);
        EXPECT_EQ(metadata_of(run_with_env(policy, dir.path(), argv, {})), c.captured);
        EXPECT_EQ(metadata_of(run_interactive(policy, dir.path(), argv, {}, std::nullopt)), c.interactive);
    }
    EXPECT_FALSE(fs::exists(marker));
}

// An empty argv is rejected before the tools allowlist is consulted. A profile that allows only
// python refuses sh with the same text from both drivers.
TEST(RunDrivers, CheckTheCommandFirst) {
    auto policy = policy_for(IsolationClaim::Workspace);
    EXPECT_EQ(metadata_of(run_with_env(policy, fs::current_path(), {}, {})), "empty command");
    EXPECT_EQ(metadata_of(run_interactive(policy, fs::current_path(), {}, {}, std::nullopt)), "empty command");
    policy.profile.tools = {"python"};
    const std::string refusal =
        "command 'sh' is not in the profile 'test' tools allowlist (python) — refusing (fail-closed)";
    EXPECT_EQ(metadata_of(run_with_env(policy, fs::current_path(), {"sh", "-c", "true"}, {})), refusal);
    EXPECT_EQ(metadata_of(run_interactive(policy, fs::current_path(), {"sh", "-c", "true"}, {}, std::nullopt)),
              refusal);
}

TEST(RunInteractive, WorkspaceExitCodes) {
    const auto policy = policy_for(IsolationClaim::Workspace);
    const auto exited = run_interactive(policy, fs::current_path(), {"sh", "-c", "exit 5"}, {}, std::nullopt);
    ASSERT_TRUE(exited.has_value()) << exited.error().display();
    EXPECT_EQ(exited->exit_code, 5);
    const auto killed =
        run_interactive(policy, fs::current_path(), {"sh", "-c", "kill -KILL $$"}, {}, std::nullopt);
    ASSERT_TRUE(killed.has_value()) << killed.error().display();
    // A child killed by a signal reports 130 here rather than no exit code.
    EXPECT_EQ(killed->exit_code, 130);
    // Unlike run_with_env, a missing program is reported by name only, as "failed to start".
    EXPECT_EQ(metadata_of(run_interactive(policy, fs::current_path(), {"kvo-no-such-program"}, {}, std::nullopt)),
              "failed to start 'kvo-no-such-program': No such file or directory (os error 2)");
}

TEST(HostProbe, ReportsThisLinuxHost) {
    const auto host = probe_host_for(IsolationClaim::Process);
    EXPECT_EQ(host.os, "linux");
    EXPECT_GT(host.landlock, 0u);
    EXPECT_TRUE(host.seccomp);
    EXPECT_FALSE(host.seatbelt);
    EXPECT_FALSE(host.podman.has_value());
    EXPECT_FALSE(host.microvm.has_value());
}

TEST(Capabilities, ReportRowsFollowTheHostFacts) {
    // No process-tier self-test runs here: the facts deny the process claim.
    // The supervised row follows the supervisor's own probe of this host.
    const auto report = capabilities_report_from(HostCaps{.os = "linux", .landlock = 0});
    EXPECT_EQ(report.mechanism, "landlock+seccomp");
    EXPECT_FALSE(report.syscall_filter);
    EXPECT_EQ(report.strongest, "supervised");
    EXPECT_TRUE(report.egress_allowlist);
    std::vector<std::string> claims;
    for (const auto& row : report.tiers) claims.push_back(row.claim);
    EXPECT_EQ(claims, (std::vector<std::string>{"workspace", "process", "supervised", "container",
                                                "hardened-container", "microvm"}));
    EXPECT_TRUE(report.tiers[0].supported);
    EXPECT_EQ(report.tiers[0].verified, Verified::Yes);
    EXPECT_FALSE(report.tiers[1].supported);
    EXPECT_EQ(report.tiers[1].verified, Verified::No);
    EXPECT_TRUE(report.tiers[2].supported);
    EXPECT_EQ(report.tiers[3].note, "needs rootless Podman + profile container.image");
    EXPECT_EQ(report.tiers[5].note, "needs microsandbox `msb` + host virtualization + profile container.image");

    // With Podman and msb present but no container image in the profile, the strongest claim is
    // microvm, while the microvm row only notes the missing image.
    const auto mac = capabilities_report_from(HostCaps{.os = "macos", .podman = "podman 5", .microvm = "msb 0.6"});
    EXPECT_EQ(mac.mechanism, "seatbelt");
    EXPECT_EQ(mac.strongest, "microvm");
    EXPECT_TRUE(mac.egress_allowlist);
    EXPECT_EQ(mac.tiers[1].note, "Seatbelt (no syscall filter, no memory cap)");
    EXPECT_EQ(mac.tiers[2].note, "Seatbelt + host allowlist proxy (no syscall filter)");
    EXPECT_TRUE(mac.tiers[3].supported);
    EXPECT_EQ(mac.tiers[5].note, "profile needs container.image");
}

TEST(Capabilities, ThisHostDeliversTheProcessTier) {
    const auto report = capabilities_report();
    EXPECT_EQ(report.os, "linux");
    EXPECT_EQ(report.mechanism, "landlock+seccomp");
    EXPECT_TRUE(report.syscall_filter);
    // Index 1 is the process row and index 2 the supervised row.
    EXPECT_EQ(report.tiers[1].verified, Verified::Yes);
    EXPECT_EQ(report.tiers[2].verified, Verified::Yes);
    EXPECT_EQ(report.strongest, "supervised");
    EXPECT_TRUE(report.egress_allowlist);
}

TEST(VerifyExec, RunsTheSelfTestOncePerPolicy) {
    auto policy = policy_for(IsolationClaim::Process);
    policy.profile.name = "verify-once";
    ASSERT_TRUE(verify_exec(policy).has_value());
    // A second self-test would need a scratch directory, which it can no
    // longer create.
    test::TempDir dir;
    // TMPDIR now points to a directory that does not exist. A second verify_exec for the same
    // profile name still succeeds, so its earlier result is reused; a new profile name runs the
    // self-test again and fails.
    const test::ScopedEnv tmp("TMPDIR", (dir.path() / "absent").string());
    EXPECT_TRUE(verify_exec(policy).has_value());
    policy.profile.name = "verify-other";
    EXPECT_FALSE(verify_exec(policy).has_value());
}

// Planning runs no self-test box on Linux: the first real launch is the
// test, and a box that cannot be set up is refused as the self-test would
// have refused it, before the command runs.
TEST(VerifyExec, ABoxThatCannotBeSetUpRefusesAsTheSelfTestWould) {
    ASSERT_TRUE(launch_verifies_itself(IsolationClaim::Process));
    test::TempDir dir;
    const auto marker = dir.path() / "ran";
    const std::vector<std::string> touch{"/usr/bin/touch", marker.string()};
    auto policy = policy_for(IsolationClaim::Process);
    // The write grant lets touch succeed in the control run.
    policy.profile.fs_write.push_back(dir.path().string());
    ASSERT_TRUE(run_with_env(policy, dir.path(), touch, {}).has_value());  // the control
    ASSERT_TRUE(fs::remove(marker));
    // A grant the box cannot open (a link to itself) fails its Landlock step.
    fs::create_symlink("loop", dir.path() / "loop");
    policy.profile.fs_read.push_back((dir.path() / "loop").string());
    const auto refused = run_with_env(policy, dir.path(), touch, {});
    EXPECT_TRUE(metadata_of(refused).starts_with("process-tier confinement is not functional on this host: the "
                                                  "Linux box could not be set up"))
        << metadata_of(refused);
    // The missing marker shows the refusal came before the command ran.
    EXPECT_FALSE(fs::exists(marker));
}

TEST(VerifyExec, OtherClaimsRunNothing) {
    test::TempDir dir;
    // With TMPDIR missing, any attempt to set up a scratch directory would fail, so success shows
    // Workspace runs no self-test.
    const test::ScopedEnv tmp("TMPDIR", (dir.path() / "absent").string());
    EXPECT_TRUE(verify_exec(policy_for(IsolationClaim::Workspace)).has_value());
}

}  // namespace
}  // namespace kvo
