#include "install/env_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tarn_binary.h"
#include "tmpdir.h"

namespace tarn::install {
namespace {

namespace stdfs = std::filesystem;

class EnvDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(root / "lib" / "a", "aaaa");
        test::write_file(outside / "secret", "secret");
    }
    EnvDir env() const { return *EnvDir::open(root); }

    test::TmpDir dir{"/var/tmp"};
    stdfs::path root = dir.path() / "env";
    stdfs::path outside = dir.path() / "outside";
};

TEST_F(EnvDirTest, ListingStopsAtItsLimitAndSaysSo) {
    test::write_file(root / "lib" / "b", "");
    test::write_file(root / "lib" / "c", "");
    const auto lib = env().sub("lib");
    ASSERT_TRUE(lib);
    EXPECT_FALSE(lib->list(2).complete);
    EXPECT_EQ(lib->list(2).entries.size(), 2u);
    EXPECT_TRUE(lib->list(3).complete);
}

TEST_F(EnvDirTest, ReadsAreBoundedPerFileAndInAll) {
    const auto lib = *env().sub("lib");
    ReadBudget budget{5};
    EXPECT_EQ(lib.read("a", budget), "aaaa");
    EXPECT_EQ(budget.bytes_left, 1u);
    EXPECT_EQ(lib.read("a", budget), std::nullopt);  // the budget is spent
    // A sparse file claiming more than a guarded read takes, with budget to spare.
    const auto big = root / "lib" / "big";
    test::write_file(big, "");
    ASSERT_EQ(::truncate(big.c_str(), 16777217), 0);
    ReadBudget plenty{1ull << 40};
    EXPECT_EQ(lib.read("big", plenty), std::nullopt);
}

// A link in place of a directory or a file leads nowhere: not even a
// name with a slash in it walks through one. The same names as real
// entries are read (the control).
TEST_F(EnvDirTest, NeverFollowsALinkOutOfTheEnvironment) {
    stdfs::create_symlink(outside, root / "linked");
    stdfs::create_symlink(outside / "secret", root / "lib" / "secret");
    ReadBudget budget{1 << 20};
    EXPECT_FALSE(env().sub("linked"));
    EXPECT_FALSE(env().sub("lib/../../outside"));
    EXPECT_EQ(env().sub("lib")->read("secret", budget), std::nullopt);
    EXPECT_EQ(env().read("linked/secret", budget), std::nullopt);

    stdfs::remove(root / "linked");
    stdfs::copy(outside, root / "linked");
    EXPECT_EQ(env().sub("linked")->read("secret", budget), "secret");
}

}  // namespace
}  // namespace tarn::install
