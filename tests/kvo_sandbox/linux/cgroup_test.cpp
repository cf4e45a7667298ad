// Where box cgroups go, found from mountinfo and /proc/self/cgroup texts
// over a small stand-in cgroup tree: v1 controllers beneath this process's
// own cgroup, else the nearest v2 ancestor with the controllers enabled.
#include "kvo/linux/cgroup.h"

#include <fstream>

#include <gtest/gtest.h>

#include "policy_test_support.h"

namespace kvo::cgroup {
namespace {

namespace fs = std::filesystem;

class CgroupPlaces : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        fs::create_directories(root_ / "memory/a");
        fs::create_directories(root_ / "pids");
        const auto scope = root_ / "unified/user.slice/app.slice/term.scope";
        fs::create_directories(scope);
        write(root_ / "unified/cgroup.controllers", "cpu memory pids\n");
        write(root_ / "unified/cgroup.subtree_control", "cpu memory pids\n");
        write(root_ / "unified/user.slice/cgroup.subtree_control", "memory pids\n");
        write(root_ / "unified/user.slice/app.slice/cgroup.subtree_control", "pids\n");
        // Only these three v2 levels get a cgroup.procs file; term.scope, the cgroup this process
        // is given, gets none.
        for (const auto& dir : {root_ / "unified", root_ / "unified/user.slice", root_ / "unified/user.slice/app.slice"})
            write(dir / "cgroup.procs", "");
    }
    static void write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }

    // Forms one mountinfo line with its mount point under the root, e.g. mount(30, "memory",
    // "cgroup", "rw,memory") gives "30 1 0:30 / <root>/memory rw,nosuid - cgroup cgroup
    // rw,memory".
    std::string mount(int id, const char* dir, const char* type, const char* options) const {
        return std::to_string(id) + " 1 0:" + std::to_string(id) + " / " + (root_ / dir).string() +
               " rw,nosuid - " + type + " " + type + " " + options + "\n";
    }

    // dir_ is declared before root_ so it is constructed by the time root_ is initialized from its
    // path; SetUp asserts that path is not empty.
    test::TempDir dir_;
    const fs::path root_ = dir_.path();
};

TEST_F(CgroupPlaces, EachControllerFromV1ElseTheNearestV2AncestorEnablingIt) {
    // memory sits in v1 cgroup /a, pids at the v1 root, and the v2 cgroup is term.scope.
    const std::string own = "4:memory:/a\n8:pids:/\n0::/user.slice/app.slice/term.scope\n";
    const std::string v1_memory = mount(30, "memory", "cgroup", "rw,memory");
    const std::string v1_pids = mount(31, "pids", "cgroup", "rw,pids");
    const std::string v2 = mount(32, "unified", "cgroup2", "rw");
    const std::string ext4 = "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    const auto held_v2 = "cgroup v2, under " + (root_ / "unified/user.slice").string();
    // All mounts present gives v1 for both controllers; v2 alone gives user.slice, the nearest
    // level enabling memory and pids; v1 memory with v2 takes pids from app.slice, which enables
    // pids alone; with no cgroup mount there are no places and no limits.
    const struct {
        std::string mountinfo;
        std::vector<Place> places;
        std::string memory, procs;  // how each is held; empty when it is not
    } cases[] = {
        {ext4 + v1_memory + v1_pids + v2,
         {{root_ / "memory/a", false, true, false}, {root_ / "pids", false, false, true}},
         "cgroup v1 memory controller",
         "cgroup v1 pids controller"},
        // app.slice enables pids only: user.slice is the nearest with both.
        {v2, {{root_ / "unified/user.slice", true, true, true}}, held_v2, held_v2},
        {v1_memory + v2,
         {{root_ / "memory/a", false, true, false}, {root_ / "unified/user.slice/app.slice", true, false, true}},
         "cgroup v1 memory controller",
         "cgroup v2, under " + (root_ / "unified/user.slice/app.slice").string()},
        {ext4, {}, "", ""},
    };
    for (const auto& c : cases) {
        const auto support = support_from(c.mountinfo, own);
        SCOPED_TRACE(c.mountinfo);
        ASSERT_EQ(support.places.size(), c.places.size());
        for (size_t i = 0; i < c.places.size(); ++i) {
            EXPECT_EQ(support.places[i].parent, c.places[i].parent);
            EXPECT_EQ(support.places[i].unified, c.places[i].unified);
            EXPECT_EQ(support.places[i].memory, c.places[i].memory);
            EXPECT_EQ(support.places[i].pids, c.places[i].pids);
        }
        // Each limit is expected held exactly when its case says how, and only then is its detail
        // text compared.
        EXPECT_EQ(support.limits.memory, !c.memory.empty());
        EXPECT_EQ(support.limits.procs, !c.procs.empty());
        if (!c.memory.empty()) {
            EXPECT_EQ(support.limits.memory_detail, c.memory);
        }
        if (!c.procs.empty()) {
            EXPECT_EQ(support.limits.procs_detail, c.procs);
        }
    }
}

TEST_F(CgroupPlaces, SaysWhyACeilingIsNotHeld) {
    const std::string own = "0::/user.slice/app.slice/term.scope\n";
    // After these two writes no v2 level enables memory, while pids stays enabled from the root
    // down to app.slice.
    write(root_ / "unified/user.slice/cgroup.subtree_control", "pids\n");
    write(root_ / "unified/cgroup.subtree_control", "pids\n");
    // With empty mountinfo the detail says no memory controller exists at all, rather than naming
    // v2.
    const auto none = support_from("", own);
    EXPECT_EQ(none.limits.memory_detail, "no cgroup memory controller is available on this host");
    const auto v2 = support_from(mount(32, "unified", "cgroup2", "rw"), own);
    EXPECT_FALSE(v2.limits.memory);
    EXPECT_TRUE(v2.limits.procs);
    EXPECT_EQ(v2.limits.memory_detail,
              "no cgroup v2 subtree at or above this process is writable with the memory controller enabled: an "
              "ordinary user needs one delegated to it, as a systemd user session gives");
    // The pids place in app.slice is still found although the memory ceiling is not held.
    EXPECT_EQ(v2.places.size(), 1u);
    EXPECT_EQ(v2.places[0].parent, root_ / "unified/user.slice/app.slice");
}

}  // namespace
}  // namespace kvo::cgroup
