// The box's memory and process ceilings, every process in it counted
// together: each attack beside a control under the same ceiling that
// succeeds, and no cgroup left behind however the run ends.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "kvo/driver/host_probe.h"
#include "kvo/driver/run_driver.h"
#include "kvo/linux/cgroup.h"
#include "kvo/policy/resolve.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1048576;

BoxLimits held() { return probe_host_for(IsolationClaim::Process).limits; }

// Box cgroups made by the process `maker`, in every place.
std::vector<fs::path> box_cgroups_of(pid_t maker) {
    const std::string prefix = std::string(cgroup::kBoxPrefix) + std::to_string(maker) + "-";
    std::vector<fs::path> found;
    for (const auto& place : cgroup::host_support().places)
        for (const auto& entry : fs::directory_iterator(place.parent))
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

class Limits : public ::testing::Test {
protected:
    void SetUp() override {
        if (!held().memory || !held().procs)
            GTEST_SKIP() << "this host holds no box to both ceilings: memory: " << held().memory_detail
                         << "; processes: " << held().procs_detail;
        std::string pattern = "/var/tmp/tarn-limits-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!work_.empty()) fs::remove_all(work_, ec);
    }

    static ResolvedPolicy policy(std::uint64_t mem_bytes, std::uint64_t max_procs, std::uint64_t wall_secs = 1800) {
        Profile p = Profile::builtin("tarn-run", IsolationClaim::Process);
        p.fs_read.push_back(probe_dir().string());
        p.mem_bytes = mem_bytes;
        p.max_procs = max_procs;
        p.wall_secs = wall_secs;
        auto resolved = resolve(p, probe_host_for(p.isolation), host_tier_probes());
        EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().display());
        return resolved ? *resolved : ResolvedPolicy{};
    }

    ExecOutcome run(const ResolvedPolicy& policy, std::vector<std::string> argv) {
        auto outcome = run_with_env(policy, work_, argv, {});
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
        return outcome ? *outcome : ExecOutcome{};
    }

    ExecOutcome probe(const ResolvedPolicy& policy, const std::string& what, const std::string& arg) {
        return run(policy, {(probe_dir() / "escape_probe").string(), what, arg});
    }

    static fs::path probe_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

    fs::path work_;
};

TEST_F(Limits, ForksStopAtTheProcessCeiling) {
    const auto limited = policy(256 * kMiB, 16);
    const struct {
        const char* forks;
        bool succeeds;
    } cases[] = {{"8", true}, {"64", false}};
    for (const auto& c : cases) {
        const auto outcome = probe(limited, "forks", c.forks);
        EXPECT_EQ(outcome.exit_code, c.succeeds ? 0 : 1) << c.forks << outcome.stdout_bytes;
        EXPECT_EQ(outcome.limits_hit.procs, !c.succeeds) << c.forks;
        EXPECT_FALSE(outcome.limits_hit.memory);
    }
}

TEST_F(Limits, AllocationPastTheMemoryCeilingIsKilled) {
    const auto limited = policy(64 * kMiB, 16);
    const auto below = probe(limited, "alloc", "16");
    EXPECT_EQ(below.exit_code, 0) << below.stdout_bytes;
    EXPECT_FALSE(below.limits_hit.memory);
    const auto past = probe(limited, "alloc", "256");
    EXPECT_FALSE(past.exit_code.has_value()) << past.stdout_bytes;  // the kernel's OOM kill
    EXPECT_TRUE(past.limits_hit.memory);
    EXPECT_FALSE(past.limits_hit.procs);
}

// Leaving would shed the ceilings: the box cannot write any cgroup.procs
// around it, nor a v1 tasks file (which moves a thread), which an
// unconfined process can.
TEST_F(Limits, TheBoxCannotLeaveItsCgroup) {
    const auto limited = policy(256 * kMiB, 16);
    auto unconfined = limited;
    unconfined.claim = IsolationClaim::Workspace;
    for (const auto& place : cgroup::host_support().places) {
        std::vector<std::string> files = {(place.parent / "cgroup.procs").string()};
        if (!place.unified) files.push_back((place.parent / "tasks").string());
        for (const auto& file : files) {
            EXPECT_EQ(probe(limited, "join", file).exit_code, 1) << file;
            EXPECT_EQ(probe(unconfined, "join", file).exit_code, 0) << "control: " << file;
        }
    }
}

TEST_F(Limits, ACgroupWriteGrantIsRefused) {
    auto granted = policy(256 * kMiB, 16);
    granted.profile.fs_write.push_back(cgroup::host_support().places.front().parent.parent_path().string());
    auto outcome = run_with_env(granted, work_, {"/bin/true"}, {});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().display().find("covers the cgroups"), std::string::npos) << outcome.error().display();
}

TEST_F(Limits, NoCgroupIsLeftAfterARunOrADeadlineKill) {
    const struct {
        std::uint64_t wall_secs;
        const char* command;
        bool timed_out;
    } cases[] = {{1800, "exit 3", false}, {1, "sleep 30", true}};
    for (const auto& c : cases) {
        const auto outcome = run(policy(256 * kMiB, 16, c.wall_secs), {"/bin/sh", "-c", c.command});
        EXPECT_EQ(outcome.timed_out, c.timed_out) << c.command;
        EXPECT_TRUE(box_cgroups_of(::getpid()).empty()) << c.command;
    }
}

// A tool killed mid-run runs no destructor: its cgroup stays until the
// next box is made.
TEST_F(Limits, TheNextRunRemovesTheCgroupOfAKilledTool) {
    const auto limited = policy(256 * kMiB, 16);
    const pid_t tool = ::fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
        auto outcome = run_with_env(limited, work_, {"/bin/sh", "-c", "sleep 600"}, {});
        ::_exit(outcome ? 0 : 1);
    }
    // Until the box is up; a tool that ended first fails the test.
    int status = 0;
    while (box_cgroups_of(tool).empty()) {
        ASSERT_EQ(::waitpid(tool, &status, WNOHANG), 0) << "the tool ended before its box was up";
        ::usleep(10000);
    }
    ::kill(tool, SIGKILL);
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    EXPECT_FALSE(box_cgroups_of(tool).empty());  // the leftover, as a crash leaves it

    EXPECT_EQ(run(limited, {"/bin/true"}).exit_code, 0);
    EXPECT_TRUE(box_cgroups_of(tool).empty());
    EXPECT_TRUE(box_cgroups_of(::getpid()).empty());
}

}  // namespace
}  // namespace kvo
