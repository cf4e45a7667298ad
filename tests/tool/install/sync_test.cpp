/*
 * Runs the tarn binary's sync, add, remove and uv commands on a project whose uv is a shell script
 * that logs each command line it gets. Each test then checks the exact uv command lines, the exit
 * status, the JSON fields, the stderr notes and whether an install digest was recorded. A test
 * builds a Standin, optionally writes uv.lock, runs tarn from the project root and reads the log
 * back through ran(). The rows cover the two-step sync, resolving a missing or stale lock,
 * installing a missing interpreter, a writable retry for a build backend that writes egg-info, and
 * failures surfacing as tarn's exit status.
 */
#include "install/sync.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarn_binary.h"

namespace tarn {
namespace {

using test::Outcome;
using Json = nlohmann::json;

// These are error texts in uv's wording that the scripts print on stderr. The tests show tarn
// answering the first two by resolving a lock and the third by retrying the step writable.
constexpr const char* kStale = "The lockfile at `uv.lock` needs to be updated, but `--locked` was provided.";
constexpr const char* kNoLock = "error: Unable to find lockfile at `uv.lock`";
constexpr const char* kEggInfo = "error: could not create 'proj.egg-info': Read-only file system";

// The build-system table is what makes this project packaged. The rows below sync such a project
// in two steps, and a project without one in a single step.
constexpr const char* kPackaged = "[project]\nname = \"proj\"\n[build-system]\nbuild-backend = \"b\"\n";

// A packaged project (uv installs it) with an environment that has its
// bytecode, whose stand-in uv appends its arguments to a log in its uv cache
// directory, installs a marker interpreter for `python install`, writes a
// "version = 1" lock for `lock`, `add` and `remove` (or plays `resolution`),
// and otherwise plays `scenario` in its working directory.
class Standin {
public:
    // Each Standin owns a fresh project, so its log starts empty. The default resolution ends with
    // exit 0, so lock, add and remove never reach the scenario. It also writes version = 1, which
    // later scenarios test for.
    explicit Standin(const std::string& scenario,
                     const std::string& resolution = "printf 'version = 1\\n' > uv.lock; exit 0") {
        test::write_file(project.root() / "pyproject.toml", kPackaged);
        // An empty .pyc under the venv's lib counts as existing bytecode. Removing lib is how a
        // row asks for the compile step.
        test::write_file(project.open().venv_dir() / "lib" / "__pycache__" / "m.cpython-311.pyc", "");
        // The python subcommand exits before the log line, so interpreter installs never appear in
        // ran(). $* omits the script path, so each logged line starts at the subcommand.
        test::write_file(project.uv(),
                         "#!/bin/sh\n"
                         "if [ \"$1\" = python ]; then\n"
                         "  mkdir -p \"$UV_PYTHON_INSTALL_DIR\" && touch \"$UV_PYTHON_INSTALL_DIR/standin-python\"\n"
                         "  exit $?\n"
                         "fi\n"
                         "mkdir -p \"$UV_CACHE_DIR\" && echo \"$*\" >> \"$UV_CACHE_DIR/standin.log\"\n"
                         "case \"$1\" in lock|add|remove) " +
                             resolution + ";; esac\n" + scenario + "\n");
    }
    Outcome tarn(const std::string& args) const { return test::run_tarn(args, project.root()); }
    // Every uv command line the stand-in ran, one a line, without the uv path.
    std::string ran() const {
        // The log lies under whatever UV_CACHE_DIR tarn passed, which is somewhere in the state or
        // cache tree. Both trees are searched and the first log found is returned; an empty string
        // means uv ran no logged command.
        for (const auto& dir : {project.state.state(), project.state.cache()})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
                if (entry.path().filename() == "standin.log") return test::slurp(entry.path());
        return {};
    }
    void lock_file(const std::string& text) const { test::write_file(project.root() / "uv.lock", text); }
    // True once tarn has stored an install digest in the project's state; the rows expect this
    // only after a sync that succeeded.
    bool recorded() const { return project.open().load_state().install_digest.has_value(); }

    test::StandinProject project;
};

TEST(Sync, CommandLines) {
    struct Case {
        std::string args, ran;
        Json command, changed;
        bool recorded;
    };
    // Sync runs uv twice: first the dependencies with --no-install-project, then the project. Add
    // and remove resolve with --no-sync and then sync --frozen against the lock just written. They
    // report uv.lock as changed because it went from version = 0 to version = 1. The uv
    // pass-through drops the word uv and records nothing.
    const Case cases[] = {
        {"sync", "sync --locked --no-install-project\nsync --locked\n", {"sync", "--locked"}, Json::array(), true},
        {"sync --frozen -- --no-dev --extra x",
         "sync --frozen --no-install-project --no-dev --extra x\nsync --frozen --no-dev --extra x\n",
         {"sync", "--frozen", "--no-dev", "--extra", "x"},
         Json::array(),
         true},
        {"add --dev --group lint 'requests>=2' rich",
         "add --no-sync --dev --group lint requests>=2 rich\nsync --frozen --no-install-project\nsync --frozen\n",
         {"sync", "--frozen"},
         {"uv.lock"},
         true},
        {"remove rich", "remove --no-sync rich\nsync --frozen --no-install-project\nsync --frozen\n",
         {"sync", "--frozen"},
         {"uv.lock"},
         true},
        {"uv pip list --verbose", "pip list --verbose\n", {"pip", "list", "--verbose"}, Json::array(), false},
    };
    for (const auto& c : cases) {
        // A fresh Standin for each row keeps each row's log apart from the others.
        Standin s("exit 0");
        s.lock_file("version = 0\n");
        const auto r = s.tarn("--json " + c.args);
        ASSERT_EQ(r.status, 0) << c.args << '\n' << r.err;
        EXPECT_EQ(s.ran(), c.ran) << c.args;
        const auto out = Json::parse(r.out);
        EXPECT_EQ(out["command"], c.command) << c.args;
        EXPECT_EQ(out["changed"], c.changed) << c.args;
        EXPECT_EQ(out["exit_code"], 0);
        EXPECT_EQ(s.recorded(), c.recorded) << c.args;
    }
}

// A project uv does not install needs one step; bytecode is compiled once
// after a step that changed the environment, or when it has none.
TEST(Sync, StepsFollowWhatUvInstallsAndWhatChanged) {
    // The bytecode step is a further sync; --inexact keeps it from removing packages that the
    // earlier steps left in place.
    constexpr const char* kCompile = "sync --locked --inexact --compile-bytecode --no-install-project\n";
    const std::string two = "sync --locked --no-install-project\nsync --locked\n";
    struct Case {
        const char* name;
        const char* pyproject;
        std::string scenario;
        bool bytecode;
        std::string ran;
    };
    // The scenario lines imitate uv reporting on stderr that a package was added or removed, and
    // that is what marks a step as having changed the environment. A removal in a one-step project
    // gets the compile step after that single step.
    const Case cases[] = {
        {"not a package", "[project]\nname = \"proj\"\n", "exit 0", true, "sync --locked\n"},
        {"package = false", "[project]\nname = \"p\"\n[tool.uv]\npackage = false\n[build-system]\n", "exit 0",
         true, "sync --locked\n"},
        {"package = true", "[project]\nname = \"p\"\n[tool.uv]\npackage = true\n", "exit 0", true, two},
        {"installed a package", kPackaged, "echo ' + six==1.17.0' >&2", true, two + kCompile},
        {"removed one, one step", "[project]\nname = \"proj\"\n", "echo ' - six==1.17.0' >&2", true,
         std::string("sync --locked\n") + kCompile},
        {"no bytecode yet", kPackaged, "exit 0", false, two + kCompile},
    };
    for (const auto& c : cases) {
        Standin s(c.scenario);
        s.lock_file("version = 1\n");
        // Written after the constructor, so each row replaces kPackaged with its own pyproject.
        test::write_file(s.project.root() / "pyproject.toml", c.pyproject);
        if (!c.bytecode) std::filesystem::remove_all(s.project.open().venv_dir() / "lib");
        const auto r = s.tarn("sync");
        ASSERT_EQ(r.status, 0) << c.name << '\n' << r.err;
        EXPECT_EQ(s.ran(), c.ran) << c.name;
    }
}

TEST(Sync, WithoutALockResolvesOneFirstUnlessFrozen) {
    // Here uv fails with the missing-lock message whenever uv.lock is absent, and succeeds
    // otherwise.
    Standin s("[ -f uv.lock ] || { echo '" + std::string(kNoLock) + "' >&2; exit 2; }");
    const auto frozen = s.tarn("sync --frozen");
    EXPECT_EQ(frozen.status, 2) << frozen.err;
    EXPECT_NE(frozen.err.find(kNoLock), std::string::npos) << frozen.err;
    // With --frozen, tarn stops after the first failed step and creates no lock.
    EXPECT_EQ(s.ran(), "sync --frozen --no-install-project\n");
    EXPECT_FALSE(std::filesystem::exists(s.project.root() / "uv.lock"));
    EXPECT_FALSE(s.recorded());

    const auto r = s.tarn("sync");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no uv.lock yet — resolving dependencies first\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("updated uv.lock\nok  uv sync  ("), std::string::npos) << r.err;
    // The log still holds the frozen run's line. This run adds lock between its failed first step
    // and the two locked steps.
    EXPECT_EQ(s.ran(), "sync --frozen --no-install-project\nlock\nsync --locked --no-install-project\nsync --locked\n");
    EXPECT_EQ(test::slurp(s.project.root() / "uv.lock"), "version = 1\n");
    EXPECT_TRUE(s.recorded());
}

TEST(Sync, StaleLockIsResolvedOnceAndNeverWhenFrozen) {
    const std::string stale = "echo 'error: " + std::string(kStale) + "' >&2; exit 1";
    {
        // Accepts only a lock containing version = 1, which is the text the default resolution
        // writes.
        Standin s("grep -q 'version = 1' uv.lock || { " + stale + "; }");
        s.lock_file("version = 0\n");
        const auto frozen = s.tarn("--json sync --frozen");
        EXPECT_EQ(frozen.status, 1) << frozen.err;
        EXPECT_EQ(Json::parse(frozen.out)["exit_code"], 1);
        EXPECT_EQ(s.ran(), "sync --frozen --no-install-project\n");

        const auto r = s.tarn("--json sync");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("re-resolving"), std::string::npos) << r.err;  // no notes in JSON mode
        EXPECT_EQ(Json::parse(r.out)["changed"], Json({"uv.lock"}));
        // After the frozen run's line come the stale step, one lock, and then both steps again,
        // now passing.
        EXPECT_EQ(s.ran(),
                  "sync --frozen --no-install-project\n"
                  "sync --locked --no-install-project\nlock\nsync --locked --no-install-project\nsync --locked\n");
        EXPECT_TRUE(s.recorded());
    }
    {
        Standin s(stale);  // a lock uv never accepts
        s.lock_file("version = 0\n");
        const auto r = s.tarn("sync");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("the lockfile is out of date — re-resolving\n"), std::string::npos) << r.err;
        // Resolution runs only once: after the retry fails again, tarn stops and never reaches the
        // project step.
        EXPECT_EQ(s.ran(), "sync --locked --no-install-project\nlock\nsync --locked --no-install-project\n");
        EXPECT_EQ(r.err.find("ok  uv"), std::string::npos) << r.err;
        EXPECT_FALSE(s.recorded());
    }
}

TEST(Sync, MissingInterpreterIsProvisionedAndBothStepsRunAgain) {
    // Fails for lack of an interpreter until the marker exists, and only the python subcommand
    // creates the marker.
    Standin s(
        "[ -e \"$UV_PYTHON_INSTALL_DIR/standin-python\" ] || {\n"
        "  echo 'error: No interpreter found for Python 3.13 in managed installations or search path' >&2\n"
        "  exit 2\n"
        "}");
    s.lock_file("version = 1\n");
    const auto r = s.tarn("sync");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("no suitable Python found — installing the required version into"), std::string::npos);
    // The interpreter install is not logged, so the dependency step appears twice, before and
    // after it, followed by the project step.
    EXPECT_EQ(s.ran(), "sync --locked --no-install-project\nsync --locked --no-install-project\nsync --locked\n");
    EXPECT_TRUE(s.recorded());
}

// The project step's build backend writes egg-info into the source, which
// the boundary keeps read-only unless the step is retried writable.
TEST(Sync, ProjectStepIsRetriedWritableOnce) {
    // $3 is --no-install-project only for the dependency step, which passes. The project step
    // tries to create proj.egg-info in its working directory and prints kEggInfo when that fails,
    // so it succeeds only on the writable retry.
    const std::string writes_egg_info =
        "[ \"$3\" = --no-install-project ] && exit 0\n"
        "mkdir proj.egg-info 2>/dev/null || { echo \"" +
        std::string(kEggInfo) + "\" >&2; exit 1; }";
    {
        Standin s(writes_egg_info);
        s.lock_file("version = 1\n");
        const auto r = s.tarn("sync");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("note: your project's build backend needs to write into your source tree\n"
                             "      (setuptools creates *.egg-info there)."),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("warning: your project's own build backend ran with write access to your source;"),
                  std::string::npos)
            << r.err;
        // The project step appears twice: once read-only and failing, then once retried writable.
        EXPECT_EQ(s.ran(), "sync --locked --no-install-project\nsync --locked\nsync --locked\n");
        EXPECT_TRUE(std::filesystem::is_directory(s.project.root() / "proj.egg-info"));
        EXPECT_TRUE(s.recorded());
    }
    {
        // Fails the project step every time, so the writable retry fails too and no third attempt
        // follows.
        Standin s("[ \"$3\" = --no-install-project ] && exit 0\necho \"" + std::string(kEggInfo) + "\" >&2; exit 1");
        s.lock_file("version = 1\n");
        const auto r = s.tarn("--json sync");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find("note:"), std::string::npos) << r.err;
        const auto out = Json::parse(r.out);
        EXPECT_EQ(out["exit_code"], 1);
        // In JSON mode the hint arrives in the warnings field instead of as a note on stderr.
        EXPECT_EQ(out["warnings"], Json({*install::read_only_project_hint(kEggInfo)}));
        EXPECT_EQ(s.ran(), "sync --locked --no-install-project\nsync --locked\nsync --locked\n");
        EXPECT_FALSE(s.recorded());
    }
}

TEST(Sync, FailuresAreTheExitStatus) {
    Standin s("echo 'error: Failed to download' >&2; exit 3");
    s.lock_file("version = 1\n");
    const auto r = s.tarn("sync");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("error: Failed to download"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ok  uv"), std::string::npos) << r.err;
    EXPECT_EQ(s.ran(), "sync --locked --no-install-project\n");  // nothing to recover from
    EXPECT_FALSE(s.recorded());

    // The uv pass-through reports the same status in its JSON exit_code.
    const auto uv = s.tarn("--json uv pip install x");
    EXPECT_EQ(uv.status, 3) << uv.err;
    EXPECT_EQ(Json::parse(uv.out)["exit_code"], 3);
}

TEST(Sync, FailedResolutionDoesNotSync) {
    // The failing resolution runs for add and exits before the scenario is reached.
    Standin s("exit 0", "echo 'error: no such package' >&2; exit 1");
    const auto r = s.tarn("add nosuch");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("error: no such package"), std::string::npos) << r.err;
    // A message that names no local path gets no --in-place hint.
    EXPECT_EQ(r.err.find("--in-place"), std::string::npos) << r.err;
    EXPECT_EQ(s.ran(), "add --no-sync nosuch\n");
    EXPECT_FALSE(std::filesystem::exists(s.project.root() / "uv.lock"));
    EXPECT_FALSE(s.recorded());
}

// uv names the missing path inside the stage; tarn says why and what to do.
TEST(Sync, LocalPathMissingFromTheStageGetsTheInPlaceHint) {
    // $PWD is the directory tarn runs uv in, so the message names a path inside that directory.
    Standin s("exit 0", "echo \"error: Distribution not found at: file://$PWD/mylib\" >&2; exit 2");
    const auto r = s.tarn("add ./mylib");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("warning: uv looked for a local path inside tarn's staging copy"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("rerun with --in-place"), std::string::npos) << r.err;
}

TEST(Sync, UvWritesTheProjectOnlyInPlace) {
    // Only the touch subcommand writes anything: it creates marker in uv's working directory.
    Standin s("[ \"$1\" = touch ] && exec touch marker\nexit 0");
    EXPECT_NE(s.tarn("uv touch").status, 0);
    EXPECT_FALSE(std::filesystem::exists(s.project.root() / "marker"));
    const auto r = s.tarn("uv --in-place touch");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(s.project.root() / "marker"));
    EXPECT_FALSE(s.recorded());
}

TEST(ReadOnlyProjectHint, Phrases) {
    for (const char* text : {kEggInfo, "Operation not permitted", "Permission denied: 'src/x'",
                             "Permission denied writing proj.egg-info"})
        EXPECT_TRUE(install::read_only_project_hint(text)) << text;
    // A bare Permission denied with nothing after it yields no hint, just like an empty or
    // unrelated text.
    for (const char* text : {"", "Permission denied", "error: Failed to download"})
        EXPECT_FALSE(install::read_only_project_hint(text)) << text;
}

}  // namespace
}  // namespace tarn
