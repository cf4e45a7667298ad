// A box with a cgroup v2 cgroup has its init started straight into it
// (clone3 with CLONE_INTO_CGROUP) instead of moved there. The host's v2
// hierarchy (here without controllers) stands for one that has them: the
// launch is built as usual and only its instructions gain the v2 cgroup.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kvo/driver/host_probe.h"
#include "kvo/linux/box.h"
#include "kvo/policy/resolve.h"
#include "run_test_support.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

// This process's cgroup in the v2 hierarchy: its directory, if the
// hierarchy is mounted and this user may make cgroups there, and its path
// as /proc/self/cgroup shows it.
struct OwnV2Cgroup {
    fs::path dir;
    std::string path;
};

std::optional<OwnV2Cgroup> own_v2_cgroup() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line, point;
    while (std::getline(mounts, line))
        if (line.find(" - cgroup2 ") != std::string::npos) {
            std::istringstream fields(line);
            std::string skip;
            for (int i = 0; i < 4; ++i) fields >> skip;
            fields >> point;
            break;
        }
    std::ifstream own("/proc/self/cgroup");
    while (!point.empty() && std::getline(own, line))
        if (line.starts_with("0::")) {
            const std::string path = line.substr(3);
            const fs::path dir = fs::path(point) / fs::path(path).relative_path();
            if (::access(dir.c_str(), W_OK | X_OK) == 0) return OwnV2Cgroup{dir, path};
        }
    return std::nullopt;
}

class BoxInitCgroup : public ::testing::Test {
protected:
    void SetUp() override {
        const auto own = own_v2_cgroup();
        if (!own) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
        const std::string name = "kvo-test-init-" + std::to_string(::getpid());
        cgroup_ = own->dir / name;
        // How the box's /proc/self/cgroup names it.
        line_ = "0::" + (fs::path(own->path) / name).string() + "\n";
        ASSERT_EQ(::mkdir(cgroup_.c_str(), 0755), 0) << cgroup_;
        std::string pattern = "/var/tmp/tarn-init-cgroup-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        if (!work_.empty()) fs::remove_all(work_, ec);
        if (!cgroup_.empty()) ::rmdir(cgroup_.c_str());
    }

    // What `cat /proc/self/cgroup` prints in the box, its instructions
    // naming `init_cgroup` (or none).
    std::string cgroups_seen_in_box(const std::string& init_cgroup) {
        Profile p = Profile::builtin("tarn-run", IsolationClaim::Process);
        auto policy = resolve(p, probe_host_for(p.isolation), host_tier_probes());
        EXPECT_TRUE(policy) << (policy ? "" : policy.error().display());
        const std::vector<std::string> argv{"/bin/cat", "/proc/self/cgroup"};
        auto launch = linux_box::build_confined_command(*policy, work_, argv, {}, {});
        EXPECT_TRUE(launch) << (launch ? "" : launch.error().display());
        if (!launch) return {};
        rewrite_instructions(launch->instructions, init_cgroup);
        auto outcome = linux_box::run_launch(*launch, *policy, argv);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
        return outcome ? outcome->stdout_bytes : std::string();
    }

    static void rewrite_instructions(std::string& text, const std::string& init_cgroup) {
        auto json = nlohmann::json::parse(text);
        json["init_cgroup"] = init_cgroup;
        text = json.dump();
    }

    fs::path cgroup_, work_;
    std::string line_;
};

TEST_F(BoxInitCgroup, TheCommandRunsInTheCgroupItsInitWasStartedIn) {
    const auto seen = cgroups_seen_in_box(cgroup_.string());
    EXPECT_NE(seen.find(line_), std::string::npos) << seen;
    // Control: without it the command stays where the tool is.
    const auto stayed = cgroups_seen_in_box("");
    EXPECT_EQ(stayed.find(cgroup_.filename().string()), std::string::npos) << stayed;
    EXPECT_NE(stayed.find("0::"), std::string::npos) << stayed;
}

TEST_F(BoxInitCgroup, ACgroupThatCannotBeOpenedRefusesTheRun) {
    Profile p = Profile::builtin("tarn-run", IsolationClaim::Process);
    auto policy = resolve(p, probe_host_for(p.isolation), host_tier_probes());
    ASSERT_TRUE(policy);
    const std::vector<std::string> argv{"/bin/true"};
    auto launch = linux_box::build_confined_command(*policy, work_, argv, {}, {});
    ASSERT_TRUE(launch);
    rewrite_instructions(launch->instructions, (cgroup_ / "missing").string());
    auto outcome = linux_box::run_launch(*launch, *policy, argv);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().display().find("cgroup: open"), std::string::npos) << outcome.error().display();
}

}  // namespace
}  // namespace kvo
