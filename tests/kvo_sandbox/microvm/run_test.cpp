// Runs through the stand-in runtime: the argument lists it is given, the
// refusals before anything starts, secrets kept off its command line and out
// of every file but the preload script, and the VM removed however the run
// ends.
#include "kvo/microvm/run.h"

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kvo/microvm/lifecycle.h"
#include "microvm/standin_msb.h"

namespace kvo::microvm {
namespace {

namespace fs = std::filesystem;

// Adds an image to the microvm policy, since a microvm profile without one is refused; the default
// wall limit of 600 appears later as --timeout 600s.
ResolvedPolicy vm_policy(std::uint64_t wall_secs = 600) {
    auto policy = test::policy_for(IsolationClaim::Microvm, wall_secs);
    policy.profile.image = "python:3.12";
    return policy;
}

// True when `run` occurs in the call as one unbroken stretch, so {"--memory", "1M"} matches only
// if 1M directly follows --memory.
bool contains(const test::Call& call, const std::vector<std::string>& run) {
    return std::search(call.begin(), call.end(), run.begin(), run.end()) != call.end();
}

// Nothing of the run is left: the VM removed after it ran, no marker, no
// preload script.
void expect_cleaned_up(const test::StandinMsb& msb) {
    const auto runs = msb.calls_of("run");
    ASSERT_EQ(runs.size(), 1u);
    const auto name = test::option_value(runs[0], "--name");
    const auto calls = msb.calls();
    // Only calls from the run onward are searched, so a removal recorded before the run does not
    // count.
    const auto run_at = std::find(calls.begin(), calls.end(), runs[0]);
    EXPECT_NE(std::find(run_at, calls.end(), test::Call{"remove", "--force", name}), calls.end())
        << name << " was not removed after its run";
    EXPECT_FALSE(fs::exists(marker_path(name)));
    // Preload scripts live in the tier's microvm subdirectory, which must exist and be empty after
    // the run.
    EXPECT_TRUE(fs::is_empty(msb.tier_dir() / "microvm")) << "a preload script outlived its run";
}

TEST(MicrovmRun, ArgumentListsOfThePolicy) {
    test::StandinMsb msb;
    auto policy = vm_policy();
    // This one wildcard is expected to become two rules below: the bare domain and names ending in
    // it, both tcp port 443.
    policy.profile.net_egress = {"*.example.com:443"};
    // 512 KiB is half a megabyte, yet --memory 1M is expected: the size rounds up to whole
    // megabytes.
    policy.profile.mem_bytes = 512 * 1024;
    // The workspace's .git must get its own read-only mount after the read-write workspace mount.
    fs::create_directories(msb.workspace() / ".git");
    const auto outcome = run(policy, msb.workspace(), {"sh", "-c", "pwd"}, {}, msb.tier_dir());
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_bytes;
    EXPECT_EQ(outcome->stdout_bytes, msb.workspace().string() + "\n");
    const auto runs = msb.calls_of("run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(contains(runs[0], {"--memory", "1M"}));
    EXPECT_TRUE(contains(runs[0], {"--net-rule", "allow@domain=example.com:tcp:443", "--net-rule",
                                   "allow@suffix=example.com:tcp:443"}));
    EXPECT_TRUE(contains(runs[0], {"--timeout", "600s"}));
    EXPECT_TRUE(contains(runs[0], {"--mount-dir", msb.workspace().string() + ":/work:rw", "--workdir", "/work",
                                   "--mount-dir", msb.workspace().string() + "/.git:/work/.git:ro"}))
        << "the git directory is read-only in the VM";
    // rfind at 0 is a prefix test: the VM name must start kvo-<this process's id>-, the owner id
    // that marker reaping goes by.
    EXPECT_EQ(test::option_value(runs[0], "--name").rfind(fmt::format("kvo-{}-", ::getpid()), 0), 0u);
    expect_cleaned_up(msb);
}

TEST(MicrovmRun, RefusalsComeBeforeAnythingStarts) {
    test::StandinMsb msb;
    // ':' separates the fields of the mount argument (path:/work:rw), so such a workspace is
    // refused.
    const auto colon = msb.workspace() / "a:b";
    fs::create_directories(colon);
    struct Case {
        std::string what;
        ResolvedPolicy policy;
        fs::path workspace;
        std::optional<std::string> version;
        std::string message_start;
    };
    auto no_image = vm_policy();
    no_image.profile.image.reset();
    auto bad_rule = vm_policy();
    bad_rule.profile.net_egress = {"*.com"};
    for (const auto& c : std::vector<Case>{
             {"old runtime", vm_policy(), msb.workspace(), "msb 0.5.9",
              "isolation claim 'microvm' cannot be satisfied on this host — refusing (kvo never silently "
              "downgrades):\n  - msb 0.5 is older than the 0.6"},
             {"no image", no_image, msb.workspace(), std::nullopt,
              "profile 'test' uses isolation=microvm but sets no image"},
             {"colon", vm_policy(), colon, std::nullopt, "microvm workspace path contains ':'"},
             {"bad rule", bad_rule, msb.workspace(), std::nullopt, "net.egress wildcard '*.com'"}}) {
        const test::ScopedEnv version("MSB_STANDIN_VERSION", c.version);
        const auto message = test::metadata_of(run(c.policy, c.workspace, {"true"}, {}, msb.tier_dir()));
        // Only the start of each message is compared.
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    }
    // No case recorded a run or a remove: each refusal comes before any VM is named.
    EXPECT_TRUE(msb.calls_of("run").empty());
    EXPECT_TRUE(msb.calls_of("remove").empty());
    EXPECT_TRUE(run(vm_policy(), msb.workspace(), {"true"}, {}, msb.tier_dir())) << "control: the same run starts";
}

TEST(MicrovmRun, SecretsStayOffTheCommandLineAndOutOfOtherFiles) {
    test::StandinMsb msb;
    // Quotes and $(id) would be altered by shell quoting or expansion, so an exact match at the
    // guest shows the value arrived whole.
    const std::string secret = "s3cret-'value'-$(id)";
    const auto outcome =
        run(vm_policy(), msb.workspace(), {"sh", "-c", "printf %s \"$TOKEN\""}, {{"TOKEN", secret}}, msb.tier_dir());
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->stdout_bytes, secret) << "control: the guest got the value";
    for (const auto& call : msb.calls())
        for (const auto& arg : call) EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
    const auto preloads = msb.preloads();
    // Each preload record is mode then path; the first must be mode 600 under the tier's microvm
    // directory.
    EXPECT_EQ(preloads.rfind("600 " + (msb.tier_dir() / "microvm" / "preload-").string(), 0), 0u) << preloads;
    // The scan covers records, workspace, tmp and tiers, the preload script included, so that
    // script must already be gone when run returns.
    for (const auto& entry : fs::recursive_directory_iterator(msb.tier_dir().parent_path())) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(test::slurp(entry.path()).find("s3cret"), std::string::npos) << entry.path();
    }
    expect_cleaned_up(msb);
}

TEST(MicrovmRun, TheVmIsRemovedHoweverTheRunEnds) {
    struct Case {
        std::string what;
        std::vector<std::string> argv;
        std::optional<std::string> runtime_fails;
        std::optional<std::int32_t> exit_code;
    };
    for (const auto& c : std::vector<Case>{{"normal end", {"true"}, std::nullopt, 0},
                                          {"command fails", {"sh", "-c", "exit 3"}, std::nullopt, 3},
                                          {"runtime error", {"true"}, "1", 1}}) {
        test::StandinMsb msb;
        const test::ScopedEnv fails("MSB_STANDIN_RUN_FAIL", c.runtime_fails);
        const auto outcome = run(vm_policy(), msb.workspace(), c.argv, {}, msb.tier_dir());
        ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().display();
        EXPECT_EQ(outcome->exit_code, c.exit_code) << c.what;
        SCOPED_TRACE(c.what);
        expect_cleaned_up(msb);
    }
}

// The runtime's own timeout is ignored by the stand-in, so the tier's
// deadline (the wall limit plus 10 s) ends the run.
TEST(MicrovmRun, TheDeadlineEndsARuntimeThatOverruns) {
    test::StandinMsb msb;
    // With a wall limit of 0 the deadline is 10 s after the start, long before sleep 600 ends, so
    // the outcome has a timeout and no exit code.
    const auto outcome = run(vm_policy(0), msb.workspace(), {"sleep", "600"}, {}, msb.tier_dir());
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->timed_out);
    EXPECT_EQ(outcome->exit_code, std::nullopt);
    expect_cleaned_up(msb);
}

// The stand-in sends the signal to the process running the tier, as a user
// or a service manager would, while the VM runs.
TEST(MicrovmRun, ASignalToTheCallerRemovesTheVmBeforeItEnds) {
    for (const auto* sig : {"TERM", "HUP", "INT"}) {
        test::StandinMsb msb;
        const test::ScopedEnv signal("MSB_STANDIN_SIGNAL", sig);
        const int number = std::string(sig) == "TERM" ? SIGTERM : std::string(sig) == "HUP" ? SIGHUP : SIGINT;
        // EXPECT_EXIT runs the call in a child that must die of this same signal; the empty
        // pattern accepts any stderr.
        EXPECT_EXIT(run(vm_policy(), msb.workspace(), {"sleep", "600"}, {}, msb.tier_dir()),
                    ::testing::KilledBySignal(number), "")
            << sig;
        SCOPED_TRACE(sig);
        // The child's calls persist in the record files, so the parent checks here that the VM was
        // removed before the child died.
        expect_cleaned_up(msb);
    }
}

}  // namespace
}  // namespace kvo::microvm
