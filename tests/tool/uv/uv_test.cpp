#include "uv/uv.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "state_env.h"
#include "tmpdir.h"
#include "uv/cli.h"

namespace tarn {
namespace {

using Lines = std::vector<std::string>;

// A stand-in for uv: a script that prints a version line the way uv does.
stdfs::path stand_in(const stdfs::path& path, const std::string& body = "echo '  uv 0.9.9 (stand-in)  '",
                     stdfs::perms mode = stdfs::perms::owner_all) {
    // Creates the parent directories so callers can name nested paths such as pyenv/shims/uv in
    // one call.
    stdfs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the script is flushed before
    // its mode is set or it is run. The default body pads the version with spaces, which the
    // Version test expects to be trimmed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // owner_all makes the script executable; a narrower mode gives a file that exists but cannot
    // be run.
    stdfs::permissions(path, mode);
    return path;
}

// Returns the Refused payload, or records a non-fatal failure and returns a placeholder, so later
// field checks fail with readable values instead of dereferencing null.
const TarnError::Refused& refusal(const TarnError& e) {
    // Static, so the returned reference stays valid after the function returns.
    static const TarnError::Refused none{"not refused", "", ""};
    const auto* r = e.as<TarnError::Refused>();
    EXPECT_NE(r, nullptr) << e.display();
    return r ? *r : none;
}

class UvFind : public ::testing::Test {
protected:
    void SetUp() override {
        // Canonicalised because found paths are compared by value, and /var/tmp may be reached
        // through a symlink.
        base = stdfs::canonical(dir.path());
        env.env.unset("TARN_UV");
        // The base/empty directory is never created, so a uv installed on the host is not found
        // through PATH.
        env.env.set("PATH", str(base / "empty"));
    }
    static std::string str(const stdfs::path& p) { return p.string(); }

    test::StateEnv env;
    test::TmpDir dir{"/var/tmp"};
    stdfs::path base;
};

TEST_F(UvFind, SearchOrder) {
    const auto on_path = stand_in(base / "bin" / "uv");
    env.env.set("PATH", str(base / "nothing") + ":" + str(base / "bin"));
    // The missing base/nothing entry is skipped and the search goes on to base/bin.
    EXPECT_EQ(uv::find_for(nullptr).value(), on_path);

    // TARN_UV comes before PATH, but only when it can be executed.
    const auto given = stand_in(base / "given" / "uv");
    env.env.set("TARN_UV", str(given));
    EXPECT_EQ(uv::find_for(nullptr).value(), given);
    // Removing the execute bit makes TARN_UV ineligible, so the search falls back to PATH.
    stdfs::permissions(given, stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(uv::find_for(nullptr).value(), on_path);

    // [env] uv comes first, with "~" expanded; TARN_UV is taken literally.
    const auto in_home = stand_in(env.home() / "bin" / "uv");
    env.env.set("TARN_UV", "~/bin/uv");
    // No file is literally named "~/bin/uv", so the PATH copy wins.
    EXPECT_EQ(uv::find_for(nullptr).value(), on_path);
    Config config;
    config.env.uv = "~/bin/uv";
    // A config `[env] uv` value expands "~" to the test home and takes precedence over PATH.
    EXPECT_EQ(uv::find_for(&config).value(), in_home);
}

TEST_F(UvFind, LinksDirectoriesAndRelativeEntries) {
    const auto target = stand_in(base / "real" / "uv-0.9");
    stdfs::create_directories(base / "links");
    stdfs::create_symlink(target, base / "links" / "uv");
    stdfs::create_directories(base / "dir" / "uv");
    env.env.set("PATH", str(base / "dir") + ":" + str(base / "links"));
    // The directory named uv is skipped, and the symlink is reported as the file it points to.
    EXPECT_EQ(uv::find_for(nullptr).value(), target);

    // An empty or relative PATH entry is not the current directory.
    stand_in(base / "uv");
    stand_in(base / "rel" / "uv");
    const auto cwd = stdfs::current_path();
    // base/uv and base/rel/uv both exist, so a search that resolved "", "rel" or "." against the
    // current directory would find one.
    stdfs::current_path(base);
    env.env.set("PATH", ":rel:.");
    auto found = uv::find_for(nullptr);
    // The directory is restored before any assertion, so a failing ASSERT cannot leave the process
    // in base.
    stdfs::current_path(cwd);
    // The search may also succeed through these fixed locations, so the expected failure only
    // holds where neither exists.
    for (const char* fallback : {"/usr/local/bin/uv", "/opt/homebrew/bin/uv"})
        if (stdfs::exists(fallback)) GTEST_SKIP() << fallback << " exists on this host";
    ASSERT_FALSE(found) << found.value();
    ASSERT_NE(found.error().as<TarnError::UvMissing>(), nullptr) << found.error().display();
    EXPECT_EQ(found.error().display(),
              "uv was not found on PATH. tarn drives uv for every package operation, so it is a hard requirement.");
}

// A version manager's shim first on PATH would fail inside the box: it is
// refused with the remedy, and the remedy (TARN_UV naming the real uv) works.
TEST_F(UvFind, VersionManagerShimsAreRefused) {
    const auto real = stand_in(base / "real" / "uv");
    const auto multi_call = stand_in(base / "manager" / "mise");
    stdfs::create_directories(base / "links");
    // A uv link whose target has another name is the second kind of shim.
    stdfs::create_symlink(multi_call, base / "links" / "uv");
    const struct {
        const char* name;
        stdfs::path named;
    } shims[] = {
        {"a script in a shims directory", stand_in(base / "pyenv" / "shims" / "uv")},
        {"a link to a program of another name", base / "links" / "uv"},
    };
    for (const auto& c : shims) {
        SCOPED_TRACE(c.name);
        // Cleared on each pass because the previous pass ends by setting TARN_UV.
        env.env.unset("TARN_UV");
        // The shim comes first and the real uv comes after it, so the search must refuse instead
        // of moving past the shim.
        env.env.set("PATH", str(c.named.parent_path()) + ":" + str(real.parent_path()));
        auto found = uv::find_for(nullptr);
        ASSERT_FALSE(found) << found.value();
        const auto& r = refusal(found.error());
        EXPECT_EQ(r.what, "the uv tarn found, " + str(c.named) + ", is a version manager's shim, not uv itself");
        EXPECT_TRUE(r.hint.starts_with("link the real uv into ~/.local/bin and put that directory first on PATH, "
                                       "or set TARN_UV to it"))
            << r.hint;
        // Naming the real uv through TARN_UV, as the hint says, gets past the shim.
        env.env.set("TARN_UV", str(real));
        EXPECT_EQ(uv::find_for(nullptr).value(), real);
    }
}

TEST_F(UvFind, ConfiguredUvMustNotBeWritableByConfinedCode) {
    const auto root = base / "proj";
    stdfs::create_directories(root);
    std::ofstream(root / "pyproject.toml") << "[project]\nname = \"p\"\n";
    auto project = Project::at(root);
    ASSERT_TRUE(project) << project.error().display();

    const auto inside = stand_in(root / "tools" / "uv");
    env.env.set("PATH", str(root / "tools"));
    // A uv found through PATH inside the project is accepted while the config key is unset.
    EXPECT_EQ(uv::find(*project).value(), inside);  // found without the key: accepted

    // Once the key is set, find refuses. The expected reason names the uv under tools, not the
    // configured path, which does not exist.
    project->config.env.uv = str(base / "missing" / "uv");
    auto refused = uv::find(*project);
    ASSERT_FALSE(refused);
    const auto& r = refusal(refused.error());
    EXPECT_EQ(r.what, "[env] uv points inside your project directory");
    EXPECT_EQ(r.why, str(inside) +
                         " is writable by code running under tarn, so tarn will not run it as its own toolchain — "
                         "that would turn one sandboxed execution into an unsandboxed one.");
    EXPECT_EQ(r.hint,
              "point [env] uv at an installed uv (for example ~/.local/bin/uv), or remove the key and let tarn find "
              "it on PATH");

    // A uv under the project's state directory is refused as well.
    const auto in_state = stand_in(project->state_dir / "venv" / "bin" / "uv");
    project->config.env.uv = str(in_state);
    auto state = uv::find(*project);
    ASSERT_FALSE(state);
    EXPECT_EQ(refusal(state.error()).what, "[env] uv points inside your tarn state directory");

    const auto outside = stand_in(base / "installed" / "uv");
    project->config.env.uv = str(outside);
    // A configured uv outside both the project and the state directory is accepted.
    EXPECT_EQ(uv::find(*project).value(), outside);
}

TEST_F(UvFind, Version) {
    EXPECT_EQ(uv::version(stand_in(base / "ok" / "uv")), "uv 0.9.9 (stand-in)");
    // A non-zero exit gives nullopt even though a version line was printed.
    EXPECT_EQ(uv::version(stand_in(base / "fails" / "uv", "echo 'uv 1.0'; exit 1")), std::nullopt);
    // Output only on standard error gives an empty string, not nullopt.
    EXPECT_EQ(uv::version(stand_in(base / "noisy" / "uv", "echo 'uv 0.1' >&2")), "");
    EXPECT_EQ(uv::version(base / "absent" / "uv"), std::nullopt);
}

TEST(UvCli, CommandLines) {
    const stdfs::path uv = "/opt/uv";
    struct Case {
        uv::Line line;
        Lines expected;
    };
    // Every builder puts the uv path first. Caller-supplied arguments come last, in their given
    // order.
    const Case cases[] = {
        {uv::version_line(uv), {"/opt/uv", "--version"}},
        {uv::lock_line(uv, false), {"/opt/uv", "lock"}},
        {uv::lock_line(uv, true), {"/opt/uv", "lock", "--check"}},
        {uv::edit_line(uv, uv::Edit::Add, true, "docs", {"rich>=13", "-e"}),
         {"/opt/uv", "add", "--no-sync", "--dev", "--group", "docs", "rich>=13", "-e"}},
        {uv::edit_line(uv, uv::Edit::Remove, false, std::nullopt, {}), {"/opt/uv", "remove", "--no-sync"}},
        {uv::sync_line(uv, true, false, {"--no-dev"}), {"/opt/uv", "sync", "--frozen", "--no-dev"}},
        {uv::sync_line(uv, false, true, {"--no-dev"}),
         {"/opt/uv", "sync", "--locked", "--no-install-project", "--no-dev"}},
        {uv::bytecode_line(uv, false, {"--no-dev"}),
         {"/opt/uv", "sync", "--locked", "--inexact", "--compile-bytecode", "--no-install-project", "--no-dev"}},
        {uv::python_install_line(uv, "3.13"), {"/opt/uv", "python", "install", "3.13"}},
        {uv::python_install_line(uv, std::nullopt), {"/opt/uv", "python", "install"}},
        {uv::passthrough_line(uv, {"pip", "list"}), {"/opt/uv", "pip", "list"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(UvCli, StandardErrorPhrases) {
    EXPECT_TRUE(uv::reports_missing_interpreter(
        "error: No interpreter found for Python 3.13 in managed installations or search path"));
    EXPECT_TRUE(uv::reports_missing_interpreter("No virtual environment found; the interpreter can be installed"));
    // "No virtual environment found" alone is not enough; the phrase about installing the
    // interpreter must appear too.
    EXPECT_FALSE(uv::reports_missing_interpreter("error: No virtual environment found"));
    EXPECT_FALSE(uv::reports_missing_interpreter("error: interpreter crashed"));

    EXPECT_TRUE(uv::reports_stale_lock(
        "error: The lockfile at `uv.lock` needs to be updated, but `--locked` was provided."));
    EXPECT_TRUE(uv::reports_stale_lock("error: Unable to find lockfile at `uv.lock`."));
    EXPECT_FALSE(uv::reports_stale_lock("error: Failed to fetch"));

    EXPECT_TRUE(uv::reports_refused_project_write("error: could not create 'pkg.egg-info': Read-only file system"));
    EXPECT_TRUE(uv::reports_refused_project_write("Permission denied (os error 13) writing pkg.egg-info"));
    EXPECT_TRUE(uv::reports_refused_project_write("PermissionError: [Errno 13] Permission denied: 'build'"));
    // The bare permission message without a named file or directory does not count as a refused
    // project write.
    EXPECT_FALSE(uv::reports_refused_project_write("Permission denied (os error 13)"));

    // A change is shown by Installed or Uninstalled counts, or by a line starting with " + ", " -
    // " or " ~ ".
    EXPECT_TRUE(uv::reports_environment_change("Resolved 5 packages in 3ms\nInstalled 1 package in 5ms\n + six==1.17.0\n"));
    EXPECT_TRUE(uv::reports_environment_change("Uninstalled 1 package in 2ms\n - six==1.17.0"));
    EXPECT_TRUE(uv::reports_environment_change(" ~ proj==0.1.0 (from file:///p)\n"));
    EXPECT_FALSE(uv::reports_environment_change("Resolved 5 packages in 3ms\nChecked 3 packages in 0.07ms\n"));
    // A "+" in the middle of a warning line is not a package line.
    EXPECT_FALSE(uv::reports_environment_change("warning: a-b + c\n"));
}

TEST(UvCli, InstallsProject) {
    const struct {
        const char* pyproject;
        bool installs;
    } cases[] = {
        {"[project]\nname = \"p\"\n", false},
        {"[project]\nname = \"p\"\n[build-system]\nrequires = []\n", true},
        {"[project]\nname = \"p\"\n[tool.uv]\npackage = true\n", true},
        {"[build-system]\n[tool.uv]\npackage = false\n", false},
        {"[tool.uv]\npackage = \"yes\"\n", false},
        {"not = toml = at all", true},
    };
    // A project installs when it has [build-system] or `[tool.uv] package = true`. `package =
    // false` overrides [build-system], a non-boolean value is ignored, and unparsable text counts
    // as installing.
    for (const auto& c : cases) EXPECT_EQ(uv::installs_project(c.pyproject), c.installs) << c.pyproject;
}

TEST(UvCli, PyvenvVersion) {
    // Carriage returns are dropped, and version_info is used when no version key exists.
    EXPECT_EQ(uv::pyvenv_version("home = /x/bin\r\nimplementation = CPython\r\nversion_info = 3.12.4\r\n"), "3.12.4");
    // When both keys are present, the version value is the expected result.
    EXPECT_EQ(uv::pyvenv_version("\nversion = 3.11.2\nversion_info = 3.11.9\n"), "3.11.2");
    EXPECT_EQ(uv::pyvenv_version("home = /x/bin\n"), std::nullopt);
    // Only "key = value" with spaces around "=" is read.
    EXPECT_EQ(uv::pyvenv_version("version_info=3.12\n"), std::nullopt);  // no space: not the key uv writes
    // The escape byte is removed from the returned value.
    EXPECT_EQ(uv::pyvenv_version("version = \x1b[31m3.12\n").value().find('\x1b'), std::string::npos);
    // An 80-digit value is cut to its first 64 characters.
    EXPECT_EQ(uv::pyvenv_version("version = " + std::string(80, '9')), std::string(64, '9'));
}

}  // namespace
}  // namespace tarn
