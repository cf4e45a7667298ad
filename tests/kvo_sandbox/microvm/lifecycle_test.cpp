// Markers: a VM whose owning process is gone is removed by the next run;
// one whose owner lives (this process included) is left alone.
#include "kvo/microvm/lifecycle.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "microvm/standin_msb.h"

namespace kvo::microvm {
namespace {

namespace fs = std::filesystem;

// A marker as a run leaves it, in the private marker directory.
void plant_marker(const std::string& name) {
    fs::create_directories(marker_path(name).parent_path());
    fs::permissions(marker_path(name).parent_path(), fs::perms::owner_all);
    test::write_text(marker_path(name), "");
}

pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

TEST(MicrovmMarkers, OnlyTheVmsOfGoneProcessesAreReaped) {
    test::StandinMsb msb;
    const auto gone = fmt::format("kvo-{}-0", dead_pid());
    const auto live = std::vector<std::string>{"kvo-1-3", fmt::format("kvo-{}-7", ::getpid()), "kvo-x-1", "other"};
    for (const auto& name : live) plant_marker(name);
    plant_marker(gone);
    EXPECT_EQ(marker_path(gone).parent_path(), msb.tmp() / fmt::format("kvo-msb-live-{}", ::geteuid()));

    reap_orphaned_sandboxes("msb");

    EXPECT_EQ(msb.calls_of("remove"), (std::vector<test::Call>{{"remove", "--force", gone}}));
    EXPECT_FALSE(fs::exists(marker_path(gone)));
    for (const auto& name : live) EXPECT_TRUE(fs::exists(marker_path(name))) << name;
}

TEST(MicrovmMarkers, ADirectoryOthersCanWriteIsNotUsed) {
    test::StandinMsb msb;
    const auto gone = fmt::format("kvo-{}-0", dead_pid());
    plant_marker(gone);
    fs::permissions(marker_path(gone).parent_path(), fs::perms::others_write, fs::perm_options::add);
    reap_orphaned_sandboxes("msb");
    EXPECT_TRUE(msb.calls_of("remove").empty()) << "a marker others could plant decided a removal";
    fs::permissions(marker_path(gone).parent_path(), fs::perms::others_write, fs::perm_options::remove);
    reap_orphaned_sandboxes("msb");
    EXPECT_EQ(msb.calls_of("remove").size(), 1u) << "control: the same marker in a private directory is reaped";
}

}  // namespace
}  // namespace kvo::microvm
