/*
 * Tests how tarn finds a project root, names its per-project state directory, takes the state and
 * cache roots from the environment, and lays out its directories. Each test changes variables
 * through the env member of test::StateEnv, builds files under a temporary /var/tmp directory with
 * touch, then calls Project::discover, which climbs from a start directory, or Project::at, which
 * takes the root as given. The tests check the resulting paths or the what, why and hint fields of
 * a Refused error. Several also check that a refusal leaves the state directory uncreated.
 */
#include "project/project.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "state_env.h"
#include "tmpdir.h"

namespace tarn {
namespace {

// Parent directories are created first, so a file can be placed at any depth; the text defaults to
// empty.
void touch(const stdfs::path& p, const std::string& text = "") {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Returns a non-Refused error as text starting "not refused: ", so an EXPECT_EQ failure shows the
// actual error instead of dereferencing null.
std::string refused_what(const TarnError& e) {
    const auto* r = e.as<TarnError::Refused>();
    return r ? r->what : "not refused: " + e.display();
}

// A key is a slug of the last path component, a dash, then 12 lowercase hex digits; for
// "/work/My_App" that is 7 + 12 = 19 characters, and the hex scan starts at index 7, just after
// "My_App-".
TEST(ProjectKey, SlugAndHash) {
    auto key = project_key("/work/My_App");
    EXPECT_EQ(key.rfind("My_App-", 0), 0u);
    EXPECT_EQ(key.size(), std::string("My_App-").size() + 12);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    // The hash depends on more than the last name, since the same name under /a gives another key.
    EXPECT_NE(project_key("/a/My_App"), key);  // same name, other ancestor

    // Only "weird-name" survives from "..weird name!", so the leading dots and the trailing "!"
    // leave no dash of their own before the separator.
    EXPECT_EQ(project_key("/w/..weird name!").substr(0, 11), "weird-name-");
    // A name with nothing usable, the root path, or a lone non-ASCII character falls back to the
    // slug "project".
    EXPECT_EQ(project_key("/w/!!!").substr(0, 8), "project-");
    EXPECT_EQ(project_key("/").substr(0, 8), "project-");
    EXPECT_EQ(project_key("/w/é").substr(0, 8), "project-");  // one character, one dash
    std::string long_name = std::string(39, 'a') + "-" + std::string(10, 'b');
    // The name is 39 'a', a dash and 10 'b' (50 characters); cutting to 40 leaves 39 'a' and a
    // trailing dash, which is stripped, and the separator dash then follows.
    EXPECT_EQ(project_key("/w/" + long_name).substr(0, 40), std::string(39, 'a') + "-");  // cut to 40, then stripped
}

// A uv.lock alone marks a root, so discovery from src/pkg climbs two levels; the state directory
// is projects/<key> under the state root, and cache_dir is the cache root itself.
TEST(Discover, MarkersAndWorkspaces) {
    test::StateEnv env;
    test::TmpDir dir("/var/tmp");
    const auto base = stdfs::canonical(dir.path());

    touch(base / "lockonly" / "uv.lock");
    stdfs::create_directories(base / "lockonly" / "src" / "pkg");
    auto p = Project::discover(base / "lockonly" / "src" / "pkg");
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->root, base / "lockonly");
    EXPECT_EQ(p->config_path, base / "lockonly" / "tarn.toml");
    EXPECT_EQ(p->state_dir, env.state() / "projects" / project_key(base / "lockonly"));
    EXPECT_EQ(p->cache_dir, env.cache());

    // A pyproject.toml declaring [tool.uv.workspace] above a member outranks the member's own
    // pyproject.toml, so the root is a rather than a/b.
    touch(base / "a" / "pyproject.toml", "[tool.uv.workspace]\nmembers = []\n");
    touch(base / "a" / "b" / "pyproject.toml", "[project]\nname = \"b\"\n");
    stdfs::create_directories(base / "a" / "b" / "c");
    p = Project::discover(base / "a" / "b" / "c");
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->root, base / "a");

    // Once the workspace file no longer parses it counts for nothing, and b's own pyproject.toml
    // makes a/b the root.
    touch(base / "a" / "pyproject.toml", "[tool.uv.workspace\n");  // unparseable: ignored
    p = Project::discover(base / "a" / "b" / "c");
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->root, base / "a" / "b");
}

TEST(Discover, NoProjectAndMissingStart) {
    test::StateEnv env;
    test::TmpDir dir("/var/tmp");
    auto none = Project::discover(dir.path());
    ASSERT_FALSE(none);
    // Nothing above /var/tmp is a project on a test machine.
    ASSERT_NE(none.error().as<TarnError::NoProject>(), nullptr) << none.error().display();
    // NoProject reports the canonical start path, while the Io error below carries the missing
    // path exactly as passed.
    EXPECT_EQ(none.error().as<TarnError::NoProject>()->path, stdfs::canonical(dir.path()));

    auto missing = Project::discover(dir.path() / "gone");
    ASSERT_FALSE(missing);
    ASSERT_NE(missing.error().as<TarnError::Io>(), nullptr);
    EXPECT_EQ(missing.error().as<TarnError::Io>()->path, dir.path() / "gone");
}

TEST(Locations, FromTheEnvironment) {
    test::StateEnv env;
    env.env.unset("TARN_STATE_DIR");
    env.env.unset("TARN_CACHE_DIR");
    // With no overrides, both roots default under $HOME.
    EXPECT_EQ(*state_root(), env.home() / ".local/state/tarn");
    EXPECT_EQ(*cache_root(), env.home() / ".cache/tarn");
    // A relative XDG_STATE_HOME is ignored rather than refused.
    env.env.set("XDG_STATE_HOME", "relative/ignored");
    EXPECT_EQ(*state_root(), env.home() / ".local/state/tarn");
    env.env.set("XDG_STATE_HOME", "/xdg/state");
    env.env.set("XDG_CACHE_HOME", "/xdg/cache");
    EXPECT_EQ(*state_root(), stdfs::path("/xdg/state/tarn"));
    EXPECT_EQ(*cache_root(), stdfs::path("/xdg/cache/tarn"));
    env.env.unset("XDG_STATE_HOME");
    env.env.unset("HOME");
    EXPECT_EQ(state_root().error().display(), "$HOME is not set, so tarn cannot locate its state directory");

    // An empty TARN_STATE_DIR is refused as not absolute instead of being treated as unset.
    env.env.set("TARN_STATE_DIR", "");
    EXPECT_EQ(refused_what(state_root().error()), "TARN_STATE_DIR must be an absolute path");
}

TEST(Locations, RelativeStateDirIsRefusedBeforeAnythingIsCreated) {
    test::StateEnv env;
    test::TmpDir dir("/var/tmp");
    touch(dir.path() / "proj" / "pyproject.toml");
    env.env.set("TARN_STATE_DIR", "state-here");
    auto p = Project::discover(dir.path() / "proj");
    ASSERT_FALSE(p);
    const auto* r = p.error().as<TarnError::Refused>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->what, "TARN_STATE_DIR must be an absolute path");
    EXPECT_EQ(r->why,
              "state-here is relative, so it would move with the working directory — and if it resolved inside a "
              "project, tarn's state would land inside the sandbox's own write grant.");
    EXPECT_EQ(r->hint, "set TARN_STATE_DIR to an absolute path, or unset it to use the default");

    env.env.set("TARN_STATE_DIR", env.state().string());
    env.env.set("TARN_CACHE_DIR", "cache");
    EXPECT_EQ(refused_what(Project::discover(dir.path() / "proj").error()), "TARN_CACHE_DIR must be an absolute path");
    // The cache variable is checked before the state directory is made, so even with a valid state
    // root nothing exists after this refusal.
    EXPECT_FALSE(stdfs::exists(env.state()));
}

TEST(Locations, StateOrCacheInsideTheProjectIsRefused) {
    test::StateEnv env;
    test::TmpDir dir("/var/tmp");
    const auto root = stdfs::canonical(dir.path()) / "proj";
    touch(root / "pyproject.toml");

    env.env.set("TARN_STATE_DIR", (root / ".tarn-state").string());
    auto p = Project::at(root);
    ASSERT_FALSE(p);
    const auto* r = p.error().as<TarnError::Refused>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->what, "tarn's state directory (" + (root / ".tarn-state").string() + ") is inside the project (" +
                           root.string() + ")");
    EXPECT_EQ(r->hint,
              "point TARN_STATE_DIR (or XDG_STATE_HOME) at a directory outside this project — somewhere like "
              "~/.local/state/tarn, or a path outside the workspace in CI — or unset it to use the default");
    // The refusal happens before the state directory would be created.
    EXPECT_FALSE(stdfs::exists(root / ".tarn-state"));

    // A detour through a directory that does not exist yet still lands inside.
    env.env.set("TARN_STATE_DIR", (root.parent_path() / "new" / ".." / "proj" / "state").string());
    // The nonexistent "new/.." detour is still resolved, so the state path is seen to land in
    // proj.
    EXPECT_NE(refused_what(Project::at(root).error()).find("is inside the project"), std::string::npos);

    // The project inside the state's projects directory.
    env.env.set("TARN_STATE_DIR", root.parent_path().string());
    const auto nested = root.parent_path() / "projects" / "p";
    touch(nested / "uv.lock");
    // With the state root at the parent, the project sits under the state's own projects
    // directory, which is refused the same way.
    EXPECT_NE(refused_what(Project::at(nested).error()).find("is inside the project"), std::string::npos);

    env.env.set("TARN_STATE_DIR", env.state().string());
    env.env.set("TARN_CACHE_DIR", (root / "cache").string());
    p = Project::at(root);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().as<TarnError::Refused>()->hint.find("point TARN_CACHE_DIR (or XDG_CACHE_HOME)"),
              std::string::npos);
    EXPECT_FALSE(stdfs::exists(env.state()));
}

TEST(CanonicalAncestor, ResolvesTheExistingPrefix) {
    test::TmpDir dir("/var/tmp");
    const auto real = stdfs::canonical(dir.path());
    stdfs::create_directory(real / "target");
    stdfs::create_directory_symlink(real / "target", real / "link");
    // Symbolic links in the existing prefix are resolved, while the part that does not exist yet
    // has ".", ".." and a trailing slash normalized.
    EXPECT_EQ(canonical_ancestor(real / "link" / "x" / "y"), real / "target" / "x" / "y");
    EXPECT_EQ(canonical_ancestor(real / "link"), real / "target");
    EXPECT_EQ(canonical_ancestor(real / "link" / "x" / "." / "y" / ".." / "z"), real / "target" / "x" / "z");
    EXPECT_EQ(canonical_ancestor(real / "link" / "x/"), real / "target" / "x");
}

TEST(EnsureDirs, CreatesTheLayoutWithAPrivateStateDirectory) {
    test::StateEnv env;
    test::TmpDir dir("/var/tmp");
    touch(dir.path() / "pyproject.toml");
    auto p = Project::at(dir.path());
    ASSERT_TRUE(p) << p.error().display();
    ASSERT_TRUE(p->ensure_dirs());
    // ensure_dirs creates each of these subdirectories under the project's state directory.
    for (const char* sub : {"venv", "scratch", "tmp/install", "tmp/run", "cache"})
        EXPECT_TRUE(stdfs::is_directory(p->state_dir / sub)) << sub;
    EXPECT_TRUE(stdfs::is_directory(env.cache() / "python"));
    // A uv cache is made only when tarn.toml sets install.cache to "shared", as the second half
    // shows.
    EXPECT_FALSE(stdfs::exists(env.cache() / "uv"));
    struct stat st {};
    ASSERT_EQ(::stat(p->state_dir.c_str(), &st), 0);
    // The state directory is private: permission bits exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    touch(dir.path() / "tarn.toml", "[install]\ncache = \"shared\"\n");
    p = Project::at(dir.path());
    ASSERT_TRUE(p->ensure_dirs());
    EXPECT_TRUE(stdfs::is_directory(env.cache() / "uv"));
}

TEST(EnclosingProject, FindsAnAncestorWithState) {
    test::StateEnv env;
    test::TmpDir dir("/var/tmp");
    const auto outer = stdfs::canonical(dir.path());
    touch(outer / "inner" / "pyproject.toml");
    auto inner = Project::at(outer / "inner");
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->enclosing_project(), std::nullopt);
    // An ancestor counts as enclosing only once its state directory holds a state.json; a
    // pyproject.toml alone is not enough.
    touch(env.state() / "projects" / project_key(outer) / "state.json", "{}");
    EXPECT_EQ(inner->enclosing_project(), outer);
}

}  // namespace
}  // namespace tarn
