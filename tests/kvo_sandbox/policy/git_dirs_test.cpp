/*
 * Checks which git metadata protected_paths reports for a workspace: the nearest enclosing
 * repository, nested ones down to a limited depth, and for a worktree its .git file, gitdir and
 * common directory. Odd file types or links where it looks make it refuse, naming the path,
 * without writing through the link. RepositoryWatch records the repositories present when
 * constructed, and quarantine_new later renames only those that appeared since, beside where they
 * were. Each test works in a fresh temporary root with the workspace at root/work.
 */
#include "kvo/policy/git_dirs.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "policy_test_support.h"
#include "run_test_support.h"

namespace kvo::git_dirs {
namespace {

namespace fs = std::filesystem;
using test::metadata_of;
using test::write_text;

// Errors give an empty list, so a failed scan fails the comparison instead of being dereferenced.
std::vector<fs::path> paths_of(const KvoResult<std::vector<GitPath>>& found) {
    std::vector<fs::path> out;
    if (found)
        for (const auto& entry : *found) out.push_back(entry.path);
    return out;
}

// The workspace is a child of the temporary root, so a .git in the root encloses it.
class GitDirs : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path(); }
    fs::path work() const { return dir_.path() / "work"; }
    void SetUp() override { fs::create_directories(work()); }

    test::TempDir dir_;
};

TEST_F(GitDirs, EnclosingRepositoryAndNestedOnes) {
    fs::create_directories(root() / ".git");  // the workspace lies inside this repository
    fs::create_directories(work() / "vendor" / "lib" / ".git");
    fs::create_directories(work() / "a" / "b" / "c" / ".git");  // deeper than the scan goes
    const auto found = protected_paths(work());
    ASSERT_TRUE(found) << found.error().display();
    // vendor/lib/.git, three levels down, is found and a/b/c/.git, four down, is not; the nested
    // one is listed before the enclosing repository.
    EXPECT_EQ(paths_of(found), (std::vector<fs::path>{work() / "vendor" / "lib" / ".git", root() / ".git"}));

    fs::create_directories(work() / ".git");  // now the workspace's own repository is the nearest
    // With its own .git the workspace's repository replaces root/.git as the enclosing one, and is
    // listed first.
    EXPECT_EQ(paths_of(protected_paths(work())),
              (std::vector<fs::path>{work() / ".git", work() / "vendor" / "lib" / ".git"}));
}

// A worktree: the .git file, the gitdir it names (relative to the file)
// and the common directory that gitdir names.
TEST_F(GitDirs, WorktreeFileGitdirAndCommondir) {
    const auto common = root() / "main" / ".git";
    const auto gitdir = common / "worktrees" / "wt";
    fs::create_directories(gitdir);
    // commondir is relative to the gitdir, so ../.. from main/.git/worktrees/wt is main/.git.
    write_text(gitdir / "commondir", "../..\n");
    write_text(work() / ".git", "gitdir: ../main/.git/worktrees/wt\n");
    EXPECT_EQ(paths_of(protected_paths(work())), (std::vector<fs::path>{work() / ".git", gitdir, common}));
}

// Anything the guard cannot vouch for refuses, naming the path.
TEST_F(GitDirs, OddFilesWhereTheGuardLooksRefuse) {
    const auto elsewhere = root() / "elsewhere";
    const auto gitdir = root() / "gitdir";
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path named;
    };
    const std::vector<Case> cases{
        {"a .git link", [&] { fs::create_directory_symlink(elsewhere, work() / ".git"); }, work() / ".git"},
        {"a .git FIFO", [&] { ::mkfifo((work() / ".git").c_str(), 0600); }, work() / ".git"},
        {"a .git file naming nothing", [&] { write_text(work() / ".git", "[core]\n"); }, work() / ".git"},
        {"a gitdir that is a file",
         [&] {
             write_text(gitdir, "x");
             write_text(work() / ".git", "gitdir: " + gitdir.string());
         },
         gitdir},
        {"a gitdir that is a link",
         [&] {
             fs::create_directory_symlink(elsewhere, gitdir);
             write_text(work() / ".git", "gitdir: " + gitdir.string());
         },
         gitdir},
        {"a commondir FIFO",
         [&] {
             fs::create_directories(work() / ".git");
             ::mkfifo((work() / ".git" / "commondir").c_str(), 0600);
         },
         work() / ".git" / "commondir"},
        {"a nested .git link", [&] {
             fs::create_directories(work() / "sub");
             fs::create_directory_symlink(elsewhere, work() / "sub" / ".git");
         },
         work() / "sub" / ".git"},
    };
    // Each case starts from a fresh workspace and no gitdir, so plants from earlier cases cannot
    // decide its message.
    for (const auto& c : cases) {
        fs::remove_all(work());
        fs::remove_all(gitdir);
        fs::create_directories(work());
        fs::create_directories(elsewhere);
        c.plant();
        const auto message = metadata_of(protected_paths(work()));
        EXPECT_TRUE(message.starts_with("'" + c.named.string() + "' ")) << c.name << ": " << message;
        // elsewhere staying empty shows the guard wrote nothing through a link.
        EXPECT_TRUE(fs::is_empty(elsewhere)) << c.name;
    }
}

TEST_F(GitDirs, WatchMovesOnlyNewRepositoriesAside) {
    fs::create_directories(work() / "vendor" / ".git");
    const RepositoryWatch watch(work());
    fs::create_directories(work() / ".git" / "hooks");
    write_text(work() / "vendor" / ".git" / "config", "[core]\n");  // changed, not new
    fs::create_directories(work() / "src" / "pkg");
    fs::create_directory_symlink(root(), work() / "src" / "pkg" / ".git");

    // vendor/.git existed before the watch and only changed, so the two moves are the new
    // work/.git and the new link at src/pkg/.git.
    const auto moved = watch.quarantine_new();
    ASSERT_TRUE(moved) << moved.error().display();
    ASSERT_EQ(moved->size(), 2u);
    for (const auto& [from, to] : *moved) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(from))) << from;
        EXPECT_TRUE(to.filename().string().starts_with(".git.tarn-quarantine-")) << to;
        EXPECT_EQ(to.parent_path(), from.parent_path());
    }
    EXPECT_TRUE(fs::is_directory(work() / "vendor" / ".git"));
    // The last move is the link, moved as a link; root/work still being a directory shows its
    // target was not moved.
    EXPECT_TRUE(fs::is_symlink(moved->back().to));  // the link itself moved, its target untouched
    EXPECT_TRUE(fs::is_directory(root() / "work"));
}

}  // namespace
}  // namespace kvo::git_dirs
