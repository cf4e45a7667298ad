#include "kvo/seatbelt/launch.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "policy_test_support.h"
#include "run_test_support.h"

namespace kvo::seatbelt {
namespace {

namespace fs = std::filesystem;
using test::metadata_of;

// Stands in for sandbox-exec: checks what the launcher hands it, keeps a
// copy of the profile, and runs the command unconfined.
constexpr std::string_view kStandIn = R"sh(#!/bin/sh
log='@LOG@'
fail() { echo "stand-in: $*" >&2; exit 97; }
if [ "$1" = "-p" ]; then
  [ "$#" -eq 3 ] && [ "$3" = /usr/bin/true ] || fail "probe arguments: $*"
  case "$2" in "(version 1)(deny default)"*) ;; *) fail "probe profile: $2" ;; esac
  exec /usr/bin/true
fi
[ "$#" -ge 4 ] && [ "$1" = "-f" ] && [ "$3" = "--" ] || fail "arguments: $*"
file=$2
dir=${file%/*}
case "$dir" in */kvo-seatbelt-????????????????) ;; *) fail "profile directory: $dir" ;; esac
[ "$(/usr/bin/stat -c %a "$file")" = 600 ] || fail "profile mode"
[ "$(/usr/bin/stat -c %a "$dir")" = 700 ] || fail "profile directory mode"
[ "$(/usr/bin/ls -A "$dir")" = "${file##*/}" ] || fail "profile directory holds more than the profile"
/usr/bin/cp "$file" "$log/profile"
echo "$file" >> "$log/launches"
shift 3
exec "$@"
)sh";

class SeatbeltLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto* dir : {"log", "work", "tmp", "backing"}) fs::create_directory(base_.path() / dir);
        std::string script(kStandIn);
        script.replace(script.find("@LOG@"), 5, log().native());
        test::write_text(launcher_path(), script);
        ::chmod(launcher_path().c_str(), 0755);
    }

    fs::path launcher_path() const { return base_.path() / "sandbox-exec"; }
    fs::path log() const { return base_.path() / "log"; }
    fs::path work() const { return base_.path() / "work"; }
    fs::path backing() const { return base_.path() / "backing"; }
    Launcher launcher() const { return Launcher{launcher_path(), probe_uncached(launcher_path())}; }

    std::vector<std::string> launches() const {
        std::vector<std::string> out;
        std::istringstream lines(test::slurp(log() / "launches"));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }

    bool no_scratch_left() const { return fs::is_empty(base_.path() / "tmp"); }

    KvoResult<ExecOutcome> run_in(const ResolvedPolicy& policy, const std::vector<std::string>& argv,
                                  const EnvPairs& extra_env = {}) {
        return run(launcher(), policy, work(), argv, extra_env, SeatbeltOptions{});
    }

    test::TempDir base_;
    // Profile files go to private directories under here.
    test::ScopedEnv tmpdir_{"TMPDIR", (base_.path() / "tmp").string()};
};

ResolvedPolicy process_policy() { return test::policy_for(IsolationClaim::Process); }

TEST_F(SeatbeltLaunch, ProbeOfTheStandIn) {
    const auto caps = launcher().caps;
    EXPECT_TRUE(caps.present);
    EXPECT_TRUE(caps.applies);
    EXPECT_EQ(caps.detail, std::nullopt);

    const auto refusing = base_.path() / "refusing";
    test::write_text(refusing, "#!/bin/sh\nexit 1\n");
    ::chmod(refusing.c_str(), 0755);
    const auto failed = probe_uncached(refusing);
    EXPECT_TRUE(failed.present);
    EXPECT_FALSE(failed.applies);
    EXPECT_EQ(failed.detail,
              "sandbox-exec self-test exited Some(1) — Seatbelt is present but not applying profiles on this host");
}

TEST_F(SeatbeltLaunch, RunsTheCommandUnderAPrivateProfile) {
    const auto outcome = run_in(process_policy(), {"sh", "-c", "echo hi; exit 4"});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->stderr_bytes, "");
    EXPECT_EQ(outcome->stdout_bytes, "hi\n");
    EXPECT_EQ(outcome->exit_code, 4);
    EXPECT_EQ(test::slurp(log() / "profile"),
              plan(process_policy(), fs::canonical(work()), SeatbeltOptions{}).profile);
    EXPECT_TRUE(no_scratch_left());
}

TEST_F(SeatbeltLaunch, ProfileDeniesWritesToTheWorkspaceGitDirectory) {
    fs::create_directory(work() / ".git");
    ASSERT_TRUE(run_in(process_policy(), {"true"}).has_value());
    const auto git = fs::canonical(work()).native() + "/.git";
    EXPECT_NE(test::slurp(log() / "profile")
                  .find(";; the repository's git directory (git runs its config and hooks on the host)\n"
                        "(deny file-write*\n"
                        "  (subpath \"/private" + git + "\")\n"
                        "  (subpath \"" + git + "\")\n"
                        ")\n"),
              std::string::npos)
        << test::slurp(log() / "profile");
}

TEST_F(SeatbeltLaunch, GitDirectoryLinkRefusesTheLaunch) {
    fs::create_directory_symlink(backing(), work() / ".git");
    const auto message = metadata_of(run_in(process_policy(), {"true"}));
    EXPECT_TRUE(message.starts_with("'" + (fs::canonical(work()) / ".git").string() + "' is a symbolic link"))
        << message;
    EXPECT_TRUE(launches().empty());
    EXPECT_TRUE(no_scratch_left());
}

TEST_F(SeatbeltLaunch, EachLaunchHasItsOwnNumberedProfileGoneAfterTheRun) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(run_in(process_policy(), {"true"}).has_value());
    const auto files = launches();
    ASSERT_EQ(files.size(), 2u);
    const fs::path first = files[0];
    const fs::path second = files[1];
    EXPECT_NE(first.parent_path(), second.parent_path());
    // The counter is process-wide: other launches in this process come first.
    const auto n = std::stoull(first.stem().string());
    EXPECT_EQ(first.filename(), std::to_string(n) + ".sb");
    EXPECT_EQ(second.filename(), std::to_string(n + 1) + ".sb");
    EXPECT_FALSE(fs::exists(first.parent_path()));
    EXPECT_FALSE(fs::exists(second.parent_path()));
}

TEST_F(SeatbeltLaunch, EnvironmentOverridesInOrder) {
    const test::ScopedEnv claude("CLAUDE_CONFIG_DIR", "host-claude");
    const test::ScopedEnv codex("CODEX_HOME", "host-codex");
    const test::ScopedEnv passed("KVO_TEST_PASSED", "host");
    const test::ScopedEnv hidden("KVO_TEST_HIDDEN", "host");
    const test::ScopedEnv unset("KVO_TEST_UNSET", std::nullopt);
    auto policy = process_policy();
    policy.profile.env_pass = {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "KVO_TEST_PASSED", "KVO_TEST_UNSET"};
    policy.home_binds = {{"/envs/claude", "/home/u/.claude"}, {"/envs/codex", "/home/u/.codex"}};
    const auto outcome = run_in(policy, {"/usr/bin/env"}, {{"CODEX_HOME", "extra-codex"}});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    std::multiset<std::string> lines;
    std::istringstream in(outcome->stdout_bytes);
    for (std::string line; std::getline(in, line);)
        if (!line.starts_with("PWD=")) lines.insert(line);  // the shell's own
    EXPECT_EQ(lines, (std::multiset<std::string>{"CLAUDE_CONFIG_DIR=/envs/claude", "CODEX_HOME=extra-codex",
                                                 "KVO_TEST_PASSED=host"}));
}

TEST_F(SeatbeltLaunch, AppliesResourceLimits) {
    auto policy = process_policy();
    policy.profile.fsize_bytes = 1048576;
    policy.profile.cpu_secs = 7;
    const auto outcome = run_in(policy, {"sh", "-c", "ulimit -f; ulimit -t; ulimit -c"});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->stdout_bytes, "2048\n7\n0\n");
}

TEST_F(SeatbeltLaunch, InteractiveExitCodes) {
    const auto exited =
        run_interactive(launcher(), process_policy(), work(), {"sh", "-c", "exit 6"}, {}, SeatbeltOptions{});
    EXPECT_EQ(exited, 6);
    const auto killed =
        run_interactive(launcher(), process_policy(), work(), {"sh", "-c", "kill -KILL $$"}, {}, SeatbeltOptions{});
    EXPECT_EQ(killed, 130);
}

TEST_F(SeatbeltLaunch, RefusesWithoutTheLauncher) {
    const auto missing = base_.path() / "no-sandbox-exec";
    const Launcher absent{missing, probe_uncached(missing)};
    EXPECT_FALSE(absent.caps.present);
    EXPECT_EQ(metadata_of(run(absent, process_policy(), work(), {"true"}, {}, SeatbeltOptions{})),
              "macOS Seatbelt confinement is not available on this host — refusing (kvo never silently downgrades): " +
                  missing.string() + " not found (Seatbelt is required for the macOS kernel tiers)");
    // The public entry points always name /usr/bin/sandbox-exec, absent here.
    EXPECT_EQ(metadata_of(run(process_policy(), work(), {"true"}, {}, SeatbeltOptions{})),
              "macOS Seatbelt confinement is not available on this host — refusing (kvo never silently downgrades): "
              "/usr/bin/sandbox-exec not found (Seatbelt is required for the macOS kernel tiers)");
    EXPECT_EQ(metadata_of(run(launcher(), process_policy(), work(), {}, {}, SeatbeltOptions{})), "empty command");
    EXPECT_TRUE(launches().empty());
    EXPECT_TRUE(no_scratch_left());
}

TEST_F(SeatbeltLaunch, PrivatePathLinksReplaceOnlyWhatLosesNothing) {
    const auto target = [&](const std::string& relative) { return work() / relative; };
    fs::create_directory(target("empty"));
    fs::create_directory_symlink(base_.path() / "log", target("stale"));
    fs::create_directory_symlink(backing(), target("right"));
    struct stat before {};
    ::lstat(target("right").c_str(), &before);

    auto policy = process_policy();
    for (const auto* relative : {"fresh/deep", "empty", "stale", "right"})
        policy.private_binds.push_back({backing(), relative});
    const auto outcome = run_in(policy, {"true"});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    for (const auto* relative : {"fresh/deep", "empty", "stale", "right"}) {
        EXPECT_TRUE(fs::is_symlink(target(relative))) << relative;
        EXPECT_EQ(fs::read_symlink(target(relative)), backing()) << relative;
    }
    struct stat after {};
    ::lstat(target("right").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SeatbeltLaunch, PrivatePathRefusalsStartNothing) {
    const auto outside = base_.path() / "outside";
    fs::create_directories(work() / "full");
    test::write_text(work() / "full" / "keep", "x");
    test::write_text(work() / "file", "x");
    fs::create_directory(outside);
    fs::create_directory(outside / "victim");
    fs::create_directory_symlink(outside, work() / "via");
    const auto root = fs::canonical(work()).string();
    const auto b = backing().string();
    struct Case {
        std::string relative;
        std::string message;
    };
    const std::vector<Case> cases{
        {"full", "private_paths: '" + root + "/full' already exists and is not empty. macOS has no bind mounts, so "
                 "kvo redirects it with a symlink to this env's own backing (" + b + "), which would replace what "
                 "is there. Move or delete it first — kvo will not discard it for you."},
        {"file", "private_paths: '" + root + "/file' exists and is a file, not a directory — refusing to replace it "
                 "with the redirect to " + b},
        {"../outside/victim", "private_paths: redirect '" + root + "/../outside/victim' is not inside the workspace '" +
                                  root + "' (fail-closed)"},
        {outside.string() + "/victim", "private_paths: redirect '" + outside.string() +
                                           "/victim' is not inside the workspace '" + root + "' (fail-closed)"},
        {"via/victim", "private_paths 'via/victim': '" + root + "/via' is a symlink, and kvo will not follow one out "
                       "of the workspace to place a private path (fail-closed). Remove it from the branch, or point "
                       "the entry somewhere else."},
    };
    for (const auto& c : cases) {
        auto policy = process_policy();
        policy.private_binds = {{backing(), c.relative}};
        EXPECT_EQ(metadata_of(run_in(policy, {"true"})), c.message) << c.relative;
    }
    EXPECT_TRUE(launches().empty());
    EXPECT_TRUE(fs::exists(work() / "full" / "keep"));
    EXPECT_TRUE(fs::is_regular_file(work() / "file"));
    EXPECT_TRUE(fs::is_directory(outside / "victim"));
    EXPECT_FALSE(fs::is_symlink(outside / "victim"));
}

}  // namespace
}  // namespace kvo::seatbelt
