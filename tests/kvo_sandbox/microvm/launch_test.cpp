// What one `msb run` is made of: the argument list, the mount paths the
// runtime's syntax cannot carry, the egress rule tokens, and the preload
// script that carries the environment instead of the command line.
#include "kvo/microvm/launch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kvo/driver/run_driver.h"
#include "kvo/driver/spawn.h"
#include "policy_test_support.h"
#include "run_test_support.h"

namespace kvo::microvm {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Every policy field set here appears in the expected argv, in a fixed order: workspace and
// overlays, caches, git, managed settings, spool, inbox, private binds, then limits, network,
// preload script and the command behind the kvo-env wrapper.
TEST(MicrovmArgv, EveryPartOfThePolicyInOrder) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "repo.git");
    const auto work = dir.path() / "w";
    fs::create_directories(work / ".git");
    auto policy = test::policy_for(IsolationClaim::Microvm, 60);
    policy.workspace_read_only = true;
    policy.profile.image = "python:3.12";
    // 512 KiB is expected as "--memory 1M": less than a whole MiB still gives 1M.
    policy.profile.mem_bytes = 512 * 1024;
    policy.profile.max_procs = 64;
    policy.profile.cpu_secs = 30;
    policy.cache_binds = {{"/c/uv", "/cache/uv"}};
    policy.writable_cache = RoBind{"/c/w", "/cache/w"};
    // repo.git exists as a directory and is expected with --mount-dir; HEAD was never created and
    // is expected with --mount-file. true gives :rw, false :ro.
    policy.git_mounts = {{dir.path() / "repo.git", true}, {dir.path() / "HEAD", false}};
    policy.capture_spool = "/s/spool";
    policy.inbox = "/s/inbox";
    // The destination "/.venv/" is expected under /work, as /work/.venv.
    policy.private_binds = {{"/p/venv", "/.venv/"}};
    const Runtime runtime{"msb", {0, 6}};
    const NetPlan net = RuleTokens{"allow@pypi.org"};
    const std::optional<fs::path> settings = fs::path("/t/managed/managed-settings.json");
    const auto git = dir.path().string();
    const std::vector<Overlay> overlays{{work / ".git", ".git"}};
    EXPECT_EQ(build_run_argv({runtime, policy, work, "kvo-1-0", overlays, net, "/t/microvm/preload-1-0.sh",
                              settings, RunMode::Captured},
                             {"python", "-c", "print(1)"}),
              (Args{"msb", "run", "--quiet", "--name", "kvo-1-0", "--replace", "--pull", "never",
                    "--mount-dir", work.string() + ":/work:ro", "--workdir", "/work",
                    "--mount-dir", work.string() + "/.git:/work/.git:ro",
                    "--mount-dir", "/c/uv:/cache/uv:ro", "--mount-dir", "/c/w:/cache/w:rw",
                    "--mount-dir", git + "/repo.git:" + git + "/repo.git:rw",
                    "--mount-file", git + "/HEAD:" + git + "/HEAD:ro",
                    "--mount-file", "/t/managed/managed-settings.json:/etc/claude-code/managed-settings.json:ro",
                    "--mount-dir", "/s/spool:/.kvo/spool:rw", "--mount-dir", "/s/inbox:/.kvo/inbox:ro",
                    "--mount-dir", "/p/venv:/work/.venv:rw",
                    "--memory", "1M", "--rlimit", "nproc=64", "--rlimit", "cpu=30", "--timeout", "60s",
                    "--net-default-egress", "deny", "--net-default-ingress", "deny", "--net-rule", "allow@pypi.org",
                    "--script-path", "/t/microvm/preload-1-0.sh:kvo-env", "--no-tty",
                    "python:3.12", "--", "/.msb/scripts/kvo-env", "python", "-c", "print(1)"}));
}

// Checks only the tail of the argv, from memory or timeout to the command, for three mode and
// network combinations.
TEST(MicrovmArgv, NetworkMemoryAndTerminal) {
    auto policy = test::policy_for(IsolationClaim::Microvm);
    policy.profile.image = "img";
    // With no process limit set, no --rlimit nproc is expected before the tail.
    policy.profile.max_procs.reset();
    const Runtime runtime{"msb", {0, 6}};
    const std::optional<fs::path> none;
    struct Case {
        NetPlan net;
        std::optional<std::uint64_t> mem;
        RunMode mode;
        Args tail;  // from the memory option to the image
    };
    // Four GiB is expected as 4096M and one byte as 1M; an unset memory gives no --memory. Only
    // the Captured case expects --timeout, and only Terminal expects --tty.
    for (const auto& c : std::vector<Case>{
             {NoNetwork{}, 4ULL << 30, RunMode::Interactive, {"--memory", "4096M", "--no-net"}},
             {PublicNetwork{}, 1, RunMode::Terminal, {"--memory", "1M", "--net", "public"}},
             {NoNetwork{}, std::nullopt, RunMode::Captured, {"--timeout", "600s", "--no-net"}}}) {
        policy.profile.mem_bytes = c.mem;
        const auto args = build_run_argv({runtime, policy, "/w", "n", {}, c.net, "/p", none, c.mode}, {"true"});
        Args expected = c.tail;
        expected.insert(expected.end(), {"--script-path", "/p:kvo-env",
                                         c.mode == RunMode::Terminal ? "--tty" : "--no-tty", "img", "--",
                                         "/.msb/scripts/kvo-env", "true"});
        EXPECT_EQ(Args(args.end() - static_cast<std::ptrdiff_t>(expected.size()), args.end()), expected);
        // find returns the first occurrence, so its distance from the end equal to the tail's
        // length means the tail's first token appears nowhere earlier.
        const auto rlimit_or_memory = std::find(args.begin(), args.end(), c.tail.front());
        EXPECT_EQ(args.end() - rlimit_or_memory, static_cast<std::ptrdiff_t>(expected.size()))
            << "nothing between the mounts and " << c.tail.front();
    }
}

// Six entries give four tokens: the blank entry yields none, PyPI.org adds nothing beyond
// pypi.org, the two example.com rules together yield one domain= and one suffix= token, and rules
// with a port gain :tcp:.
TEST(MicrovmEgress, RulesBecomeRuntimeTokens) {
    EXPECT_EQ(egress_rule_tokens({"*.example.com:443", "pypi.org", " ", "PyPI.org", ".example.com:443", "10.0.0.1:8080"}),
              (RuleTokens{"allow@domain=example.com:tcp:443", "allow@suffix=example.com:tcp:443", "allow@pypi.org",
                          "allow@10.0.0.1:tcp:8080"}));
    // A wildcard over one label is refused even when listed after a valid rule.
    const auto bad = egress_rule_tokens({"pypi.org", "*.com"});
    EXPECT_NE(test::metadata_of(bad).find("net.egress wildcard '*.com' covers a single label"), std::string::npos)
        << test::metadata_of(bad);

    auto policy = test::policy_for(IsolationClaim::Microvm);
    // The default policy has no network; host mode gives the public network, and egress rules give
    // rule tokens, the profile's ahead of the extra ones.
    EXPECT_TRUE(std::holds_alternative<NoNetwork>(*net_plan(policy)));
    policy.profile.net_mode = NetMode::Host;
    EXPECT_TRUE(std::holds_alternative<PublicNetwork>(*net_plan(policy)));
    policy.profile.net_egress = {"pypi.org"};
    policy.extra_egress = {"files.pythonhosted.org:443"};
    EXPECT_EQ(std::get<RuleTokens>(*net_plan(policy)),
              (RuleTokens{"allow@pypi.org", "allow@files.pythonhosted.org:tcp:443"}));
}

// Colons and commas are each refused with their own message, first for the workspace, then for
// every other mounted path.
TEST(MicrovmMounts, PathsTheSyntaxCannotCarryAreRefused) {
    const auto policy = test::policy_for(IsolationClaim::Microvm);
    EXPECT_TRUE(check_mount_paths(policy, "/home/me/proj")) << "control: a plain path passes";
    EXPECT_EQ(test::metadata_of(check_mount_paths(policy, "/home/me/a:b/proj")),
              "microvm workspace path contains ':' and cannot be represented in microsandbox's SOURCE:DEST spec "
              "syntax: /home/me/a:b/proj — move the repo out of a colon'd path (fail-closed)");
    EXPECT_EQ(test::metadata_of(check_mount_paths(policy, "/home/me/a,b")),
              "microvm workspace path contains ',' and cannot be represented safely in microsandbox's mount syntax: "
              "/home/me/a,b — move the repo out of a path with a comma (fail-closed)");
    struct Case {
        void (*set)(ResolvedPolicy&);
        std::string label;
    };
    // Each case makes one field's path unmountable; the message must start with that field's
    // label.
    for (const auto& c : std::vector<Case>{
             {[](ResolvedPolicy& p) { p.cache_binds = {{"/c:x", "/cache"}}; }, "cache mount"},
             {[](ResolvedPolicy& p) { p.writable_cache = RoBind{"/c,x", "/cache"}; }, "writable cache mount"},
             {[](ResolvedPolicy& p) { p.git_mounts = {{"/g:x", false}}; }, "in-box git mount"},
             {[](ResolvedPolicy& p) { p.private_binds = {{"/b:x", "venv"}}; }, "private-path mount"},
             {[](ResolvedPolicy& p) { p.capture_spool = "/s:x"; }, "capture spool mount"},
             {[](ResolvedPolicy& p) { p.inbox = "/i:x"; }, "inbox mount"}}) {
        // Each case works on a fresh copy, so only its own field is bad.
        auto p = policy;
        c.set(p);
        EXPECT_EQ(test::metadata_of(check_mount_paths(p, "/w")).rfind("microvm " + c.label + " path contains", 0), 0u)
            << c.label << ": " << test::metadata_of(check_mount_paths(p, "/w"));
    }
}

TEST(MicrovmOverlays, AgentConfigurationAndGitPathsStayReadOnly) {
    test::TempDir dir;
    const auto& work = dir.path();
    // The .codex directory is created but only a symlink is put in it, so the expected list holds
    // no .codex entry.
    for (const auto* sub : {".claude", ".codex", ".git", "lib/.git"}) fs::create_directories(work / sub);
    test::write_text(work / ".claude" / "settings.json", "{}");
    test::write_text(dir.path() / "elsewhere.toml", "");
    fs::create_symlink(dir.path() / "elsewhere.toml", work / ".codex" / "config.toml");
    const auto overlays = read_only_overlays(work);
    ASSERT_TRUE(overlays) << overlays.error().display();
    std::vector<std::pair<fs::path, fs::path>> got;
    for (const auto& o : *overlays) got.emplace_back(o.host, o.relative);
    // Expected: the agent settings file and both .git directories, the nested lib/.git included,
    // in this order.
    EXPECT_EQ(got, (std::vector<std::pair<fs::path, fs::path>>{{work / ".claude/settings.json", ".claude/settings.json"},
                                                               {work / ".git", ".git"},
                                                               {work / "lib/.git", "lib/.git"}}))
        << "a linked agent file is not mounted";

    // One colon'd path inside the workspace fails the whole listing.
    fs::create_directories(work / "a:b" / ".git");
    EXPECT_EQ(test::metadata_of(read_only_overlays(work)).rfind("microvm read-only workspace mount path contains ':'", 0),
              0u);
}

// The script as the runtime runs it: a fresh sh with nothing inherited.
ExecOutcome run_preload(const fs::path& script, const std::vector<std::string>& command) {
    Command cmd;
    cmd.program = "/bin/sh";
    cmd.argv = {"sh", script.string()};
    cmd.argv.insert(cmd.argv.end(), command.begin(), command.end());
    // Only PATH is set, so KVO_MICROVM_TEST_PASSED from the host can reach the command only
    // through what the script exports.
    cmd.env = {"PATH=/usr/bin:/bin"};
    return *wait_with_deadline(cmd, 60, cmd.argv, std::nullopt);
}

TEST(MicrovmPreload, ValuesSurviveTheShellUnevaluated) {
    test::TempDir dir;
    const auto planted = dir.path() / "evaluated";
    // The value holds a single quote, a newline, command substitution in both forms, a variable
    // and a backslash before a quote, each of which a shell would act on if not quoted.
    const std::string hostile = "it's\n$(touch " + planted.string() + ") `touch " + planted.string() + "` $HOME \\'";
    const test::ScopedEnv passed("KVO_MICROVM_TEST_PASSED", "from the host");
    // The unset host name yields no pair, and an explicit pair wins over the host's value for the
    // same name.
    const auto pairs = guest_env({"KVO_MICROVM_TEST_PASSED", "KVO_MICROVM_TEST_UNSET"},
                                 {{"HOSTILE", hostile}, {"KVO_MICROVM_TEST_PASSED", "overridden"}});
    EXPECT_EQ(pairs, (EnvPairs{{"HOSTILE", hostile}, {"KVO_MICROVM_TEST_PASSED", "overridden"}}));
    fs::path kept;
    {
        // The returned object owns the script file; leaving this block removes it, as checked
        // after the block.
        auto file = write_preload(dir.path(), pairs);
        ASSERT_TRUE(file) << file.error().display();
        kept = file->path();
        // Written under the scratch directory's microvm subdirectory, readable and writable by the
        // owner only.
        EXPECT_EQ(kept.parent_path(), dir.path() / "microvm");
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // printf prints both values joined by '|', so any change to either shows in the output.
        const auto out = run_preload(kept, {"sh", "-c", "printf '%s|%s' \"$HOSTILE\" \"$KVO_MICROVM_TEST_PASSED\""});
        EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
        EXPECT_EQ(out.stdout_bytes, hostile + "|overridden");
        EXPECT_FALSE(fs::exists(planted)) << "a value was evaluated by the shell";
        // Control: the value's second line, evaluated, plants the file, so the check above could fail.
        run_preload(kept, {"sh", "-c", "eval \"$(printf '%s' \"$HOSTILE\" | sed -n 2p)\""});
        EXPECT_TRUE(fs::exists(planted));
    }
    EXPECT_FALSE(fs::exists(kept)) << "the preload script outlived its run";
}

// A name is accepted only as a shell identifier, e.g. _OK9; a leading digit, spaces, '=', ';' or
// an empty name is refused.
TEST(MicrovmPreload, NamesThatWouldBeCodeAreRefused) {
    EXPECT_TRUE(preload_script({{"_OK9", "v"}}));
    for (const auto& name : {"A;touch x", "9A", "", "A B", "A=B"})
        EXPECT_NE(test::metadata_of(preload_script({{name, "v"}})).find("its name is not a shell identifier"),
                  std::string::npos)
            << name;
    // A value holding a NUL byte is refused, as no shell string can carry it.
    EXPECT_NE(test::metadata_of(preload_script({{"A", std::string("a\0b", 3)}})).find("NUL byte"), std::string::npos);
    // Each value is single-quoted, with an embedded quote written as '\'' (x'y becomes 'x'\''y'),
    // and exec "$@" then runs the command given after the script.
    EXPECT_EQ(*preload_script({{"A", "x'y"}}),
              "#!/bin/sh\n# kvo microvm env preload — generated per run, never checked in.\n"
              "# Values live here rather than in `msb run`'s argv, which /proc publishes.\n"
              "export A='x'\\''y'\nexec \"$@\"\n");
}

TEST(MicrovmPreload, NeedsAPrivateScratchDirectory) {
    // An empty directory path is refused rather than taken as the current directory.
    EXPECT_NE(test::metadata_of(write_preload("", {})).find("no private scratch directory"), std::string::npos);
    test::TempDir dir;
    fs::create_directories(dir.path() / "a:b");
    EXPECT_EQ(test::metadata_of(write_preload(dir.path() / "a:b", {})).rfind("microvm preload script path contains ':'", 0),
              0u);
}

TEST(MicrovmManagedSettings, WrittenPrivatelyAndRewritten) {
    test::TempDir dir;
    // The file goes under managed/ in the given directory, and its path is returned.
    EXPECT_EQ(prepare_managed_settings(dir.path(), "{\"a\":1}"), dir.path() / "managed" / "managed-settings.json");
    // A second call with other text replaces the first's contents.
    const auto file = prepare_managed_settings(dir.path(), "{}");
    ASSERT_TRUE(file);
    EXPECT_EQ(test::slurp(*file), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    fs::create_directories(dir.path() / "x:y");
    // A directory path with a colon gives no file at all.
    EXPECT_EQ(prepare_managed_settings(dir.path() / "x:y", "{}"), std::nullopt);
}

}  // namespace
}  // namespace kvo::microvm
