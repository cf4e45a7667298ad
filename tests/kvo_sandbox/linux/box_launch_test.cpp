// kvo-box is started before its instructions and handed them, with the
// box's standard streams, over a socket.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/driver/host_probe.h"
#include "kvo/linux/box.h"
#include "kvo/policy/resolve.h"
#include "kvo/unique_fd.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

class BoxLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/var/tmp/tarn-box-launch-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        Profile p = Profile::builtin("tarn-run", IsolationClaim::Process);
        auto resolved = resolve(p, probe_host_for(p.isolation), host_tier_probes());
        ASSERT_TRUE(resolved) << resolved.error().display();
        policy_ = *resolved;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    fs::path work_;
    ResolvedPolicy policy_;
};

// More than a socket's buffer holds, so the instructions arrive in parts.
TEST_F(BoxLaunchTest, LargeInstructionsArriveWhole) {
    std::vector<std::string> argv{"/bin/sh", "-c", "printf %s \"$*\" | wc -c", "sh"};
    for (char c : std::string("abcdef")) argv.push_back(std::string(100000, c));
    auto launch = linux_box::build_confined_command(policy_, work_, argv, {}, {});
    ASSERT_TRUE(launch) << launch.error().display();
    ASSERT_GT(launch->instructions.size(), 600000u);
    auto outcome = linux_box::run_launch(*launch, policy_, argv);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_bytes;
    EXPECT_EQ(outcome->stdout_bytes, "600005\n");  // six arguments and five spaces
}

TEST_F(BoxLaunchTest, AHelperThatDiedWaitingIsReplaced) {
    const std::vector<std::string> argv{"/bin/echo", "boxed"};
    auto launch = linux_box::build_confined_command(policy_, work_, argv, {}, {});
    ASSERT_TRUE(launch) << launch.error().display();
    launch->helper.child().kill_and_reap();
    auto outcome = linux_box::run_launch(*launch, policy_, argv);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_EQ(outcome->stdout_bytes, "boxed\n");
}

// The helper is started before the tool has decided anything, with
// whatever the tool holds open then; the command gets only the streams
// handed over with its instructions.
TEST_F(BoxLaunchTest, OnlyTheHandedOverStreamsReachTheCommand) {
    // Without close-on-exec, as a tool might leak it, before the helper starts.
    const UniqueFd leaked(::dup2(STDIN_FILENO, 9));
    ASSERT_TRUE(leaked);
    ASSERT_EQ(::fcntl(9, F_GETFD), 0);
    linux_box::prestart_box_helper();
    const std::vector<std::string> argv{"/bin/ls", "/proc/self/fd"};
    auto launch = linux_box::build_confined_command(policy_, work_, argv, {}, {});
    ASSERT_TRUE(launch) << launch.error().display();
    auto outcome = linux_box::run_launch(*launch, policy_, argv);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_bytes;
    // 0-2 as handed over (the control: the listing sees what is open) and
    // the directory ls reads; not 9.
    EXPECT_EQ(outcome->stdout_bytes, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace kvo
