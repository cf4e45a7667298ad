#include "install/install.h"
#include "install/startup_hooks.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "managed_project.h"
#include "tarn_binary.h"
#include "base/util.h"

namespace tarn {
namespace {

using test::Outcome;
using Json = nlohmann::json;

// The search restarts one character past each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A stand-in uv that reports its arguments and working directory on standard
// error, installs a marker interpreter for `python install`, and otherwise
// runs `scenario` in its working directory.
class LockTest : public ::testing::Test {
protected:
    // The python branch creates a marker interpreter and exits with the status of mkdir and touch;
    // a scenario can test for the marker to tell a first lock attempt from one after provisioning.
    void standin(const std::string& scenario) {
        test::write_file(project.uv(),
                         "#!/bin/sh\n"
                         "echo \"ARGS: $*\" >&2\n"
                         "echo \"PWD: $(pwd)\" >&2\n"
                         "if [ \"$1\" = python ]; then\n"
                         "  mkdir -p \"$UV_PYTHON_INSTALL_DIR\" && touch \"$UV_PYTHON_INSTALL_DIR/standin-python\"\n"
                         "  exit $?\n"
                         "fi\n" +
                             scenario + "\n");
    }
    Outcome tarn(const std::string& args) const { return test::run_tarn(args, project.root()); }
    // The staging copy where a staged uv run takes place lives under the project's state
    // directory.
    std::filesystem::path stage() const { return project.open().state_dir / "stage"; }

    test::StandinProject project;
};

// Writes a minimal uv.lock in whatever directory uv runs in, the stage or the project.
constexpr const char* kLocks = "printf 'version = 1\\n' > uv.lock";

TEST_F(LockTest, CommandLinesAndWhereTheyRun) {
    // The check runs in the project itself, read-only: it must not write.
    standin("[ \"$2\" = --check ] && exit 0\n" + std::string(kLocks));
    struct Case {
        std::string args;
        Json command;
        bool staged;
    };
    // A plain lock runs in the stage and is copied back; lock --check runs in the project root and
    // is not staged.
    for (const auto& c : {Case{"lock", {"lock"}, true}, Case{"lock --check", {"lock", "--check"}, false}}) {
        const auto r = tarn("--json " + c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = Json::parse(r.out);
        EXPECT_EQ(out["command"], c.command);
        EXPECT_EQ(out["staged"], c.staged);
        EXPECT_EQ(out["exit_code"], 0);
        EXPECT_TRUE(out["warnings"].empty()) << out.dump();
        EXPECT_NE(r.err.find("ARGS: " + c.args + "\n"), std::string::npos) << r.err;
        const auto dir = c.staged ? stage() : project.root();
        EXPECT_NE(r.err.find("PWD: " + dir.string() + "\n"), std::string::npos) << r.err;
        // Neither run resolves in place, so the in-place note must not appear.
        EXPECT_EQ(r.err.find("resolving in the project directory"), std::string::npos) << r.err;
    }
    // The staged lock came back; the check ran on it in place.
    EXPECT_EQ(test::slurp(project.root() / "uv.lock"), "version = 1\n");
    // A lock leaves an install policy file in state but records no install digest.
    EXPECT_TRUE(std::filesystem::exists(project.open().state_dir / "policy.install.toml"));
    EXPECT_EQ(project.open().load_state().install_digest, std::nullopt);
}

TEST_F(LockTest, FailedRunIsTheExitStatusAndNothingComesBack) {
    // uv writes a partial lock in the stage and fails with 3; tarn passes 3 through, prints no ok
    // or updated line, and copies nothing back.
    standin("printf 'partial\\n' > uv.lock\necho 'error: resolution failed' >&2\nexit 3");
    const auto r = tarn("lock");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("error: resolution failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ok  uv"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("updated"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(project.root() / "uv.lock"));

    const auto json = tarn("--json lock");
    EXPECT_EQ(json.status, 3);
    EXPECT_EQ(Json::parse(json.out)["exit_code"], 3);
}

TEST_F(LockTest, MissingInterpreterIsProvisionedAndTheLockRunsAgain) {
    // Until the marker exists the lock fails with uv's no-interpreter message; tarn then runs
    // python install, which creates the marker, and repeats the lock, giving two lock runs and one
    // install.
    standin(
        "[ -e \"$UV_PYTHON_INSTALL_DIR/standin-python\" ] || {\n"
        "  echo 'error: No interpreter found for Python 3.13 in managed installations or search path' >&2\n"
        "  exit 2\n"
        "}\n" +
        std::string(kLocks));
    const auto r = tarn("lock");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.err, "ARGS: lock\n"), 2u) << r.err;
    EXPECT_EQ(count(r.err, "ARGS: python install\n"), 1u) << r.err;
    // The interpreter is installed into the state cache, the path the message names.
    EXPECT_NE(r.err.find("no suitable Python found — installing the required version into " +
                         (project.state.cache().string())),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("updated uv.lock\nok  uv lock  ("), std::string::npos) << r.err;
}

TEST_F(LockTest, RewrittenManifestRefusesTheCopyBack) {
    // The staged uv adds a [tool.uv] table to the manifest, more than a lock may change, so tarn
    // exits 2 and both the manifest and the lock stay as they were.
    standin("printf '\\n[tool.uv]\\npackage = true\\n' >> pyproject.toml\n" + std::string(kLocks));
    const auto r = tarn("lock");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("the staged pyproject.toml changed beyond what this command changes, so nothing was copied "
                         "back"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test::slurp(project.root() / "pyproject.toml"), "[project]\nname = \"proj\"\n");
    EXPECT_FALSE(stdfs::exists(project.root() / "uv.lock"));
}

TEST_F(LockTest, InPlaceIsAnnouncedAndReportsWhatChanged) {
    standin(kLocks);
    // --in-place runs uv in the project root, announced by a note and repeated as a warning.
    const auto r = tarn("lock --in-place");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("note: resolving in the project directory rather than a staging copy: --in-place\n"
                         "      was requested."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("warning: resolved in-place (--in-place was requested)\nupdated uv.lock\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("PWD: " + project.root().string() + "\n"), std::string::npos) << r.err;

    // JSON mode drops the note but keeps the warning; an unchanged lock is not reported.
    const auto json = tarn("--json lock --in-place");
    EXPECT_EQ(json.err.find("note: resolving"), std::string::npos) << json.err;
    const auto out = Json::parse(json.out);
    EXPECT_EQ(out["warnings"], Json({"resolved in-place (--in-place was requested)"}));
    // The second run writes the same lock bytes, so nothing is listed as changed.
    EXPECT_TRUE(out["changed"].empty());
}

std::string rendered(const install::InstallOutput& output) {
    std::ostringstream err;
    install::render_install(output, err);
    return err.str();
}

TEST(RenderInstall, Lines) {
    install::InstallOutput ok{.command = {"pip", "list"}, .tier = "supervised", .wall_ms = 1234};
    // 1234 ms shows as 1.2s, and the command is prefixed with "uv".
    EXPECT_EQ(rendered(ok), "ok  uv pip  (supervised tier, 1.2s)\n");
    ok.wall_ms = 50;
    ok.changed = {"pyproject.toml", "uv.lock"};
    ok.warnings = {"w"};
    // Warnings come first, then the changed files joined by commas, then the ok line; 50 ms shows
    // as 0.1s.
    EXPECT_EQ(rendered(ok), "warning: w\nupdated pyproject.toml, uv.lock\nok  uv pip  (supervised tier, 0.1s)\n");
    // A run with a nonzero exit code renders nothing.
    EXPECT_EQ(rendered({.command = {"lock"}, .exit_code = 2}), "");
}

// finish on a hand-made execution: what is recorded after a successful run.
TEST(Finish, RecordsTheEnvironmentOnlyWhenAsked) {
    test::ManagedProject managed;
    const auto project = managed.open();
    // The parser takes version_info past a blank line and a trailing CR, yielding 3.12.4.
    test::write_file(project.venv_dir() / "pyvenv.cfg", "home = /usr/bin\n\nversion_info = 3.12.4\r\n");
    test::write_file(managed.root() / "uv.lock", "version = 1\n");
    Plan plan;
    plan.digest = std::string(64, 'a');
    plan.phase = Phase::Install;
    exec::Execution execution;
    // The stderr names a missing interpreter, but the run exits 0, so needs_python stays false.
    execution.stderr_text = "No interpreter found for Python 3.13: an interpreter is needed";

    // The first element of the line, the uv path, is dropped from the reported command; with
    // record_state false, state stays untouched.
    auto output = install::finish(project, plan, execution, {.line = {"/uv", "sync", "--locked"}, .record_state = false});
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_FALSE(output->needs_python);  // a successful run needs nothing
    EXPECT_EQ(output->command, (std::vector<std::string>{"sync", "--locked"}));
    EXPECT_EQ(project.load_state().install_digest, std::nullopt);

    // With record_state true, the Python version, Sandboxed provenance, the plan digest and the
    // lock file's SHA-256 are all recorded.
    ASSERT_TRUE(install::finish(project, plan, execution, {.line = {"/uv", "sync"}, .record_state = true}));
    const auto state = project.load_state();
    EXPECT_EQ(state.python, "3.12.4");
    EXPECT_EQ(state.provenance, Provenance::Sandboxed);
    EXPECT_EQ(state.install_digest, plan.digest);
    EXPECT_EQ(state.lock_hash, util::sha256_file(managed.root() / "uv.lock"));

    // Exit code 2 with the missing-interpreter stderr sets needs_python and leaves the earlier
    // record in place.
    execution.exit_code = 2;
    test::write_file(project.venv_dir() / "pyvenv.cfg", "home = /usr/bin\n");
    output = install::finish(project, plan, execution, {.line = {"/uv", "sync"}, .record_state = true});
    EXPECT_TRUE(output->needs_python);
    EXPECT_EQ(project.load_state().python, "3.12.4");  // a failed run records nothing

    execution.exit_code = 0;
    // A later success whose pyvenv.cfg has no version_info clears the recorded Python.
    ASSERT_TRUE(install::finish(project, plan, execution, {.line = {"/uv", "sync"}, .record_state = true}));
    EXPECT_EQ(project.load_state().python, std::nullopt);
}

// The output lists what the run's receipt lists, also for a failed run, and
// that becomes what the next install is compared with.
TEST(Finish, StartupHooksOfTheReceiptAreReportedAndKept) {
    test::ManagedProject managed;
    const auto project = managed.open();
    Plan plan;
    plan.phase = Phase::Install;
    exec::Execution execution;
    execution.exit_code = 1;
    const StartupHook hook{.kind = StartupHook::Kind::Pth, .path = "site-packages/foo.pth", .digest = "1"};
    // The receipt lists one new .pth hook on a failed run, exit code 1.
    execution.record.startup_hooks = {{HookChange::Change::New, hook}};
    auto output = install::finish(project, plan, execution, {.line = {"/uv", "sync"}});
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->startup_hooks, execution.record.startup_hooks);
    // The JSON form carries the same hook list under startup_hooks.
    EXPECT_EQ(nlohmann::ordered_json(*output)["startup_hooks"], nlohmann::ordered_json(execution.record.startup_hooks));
    EXPECT_EQ(rendered(*output), "new startup hook: site-packages/foo.pth (from no installed package) runs\n"
                                 "  code at every Python start\n");
    // The hook is kept in state even though the run failed, and becomes the baseline for the next
    // install.
    EXPECT_EQ(recorded_hooks(project.state_dir), std::vector<StartupHook>{hook});
    // This project has no environment at all, so the recorded hook is gone.
    EXPECT_EQ(install::startup_hook_changes(project), (std::vector<HookChange>{{HookChange::Change::Gone, hook}}));
}

TEST(PythonRequest, ConfigThenVersionFile) {
    struct Case {
        std::string config, version_file;
        std::optional<std::string> request;
        bool refused;
    };
    // A python value in the config wins over .python-version; otherwise the file's first line is
    // used, a blank file asks for nothing, and a non-version or a path is refused.
    const Case cases[] = {
        {"", "3.12\n3.11\n", "3.12", false},
        {"", "  \n", std::nullopt, false},
        {"", "not a python; rm -rf\n", std::nullopt, true},
        {"", "/home/me/project/evil.sh\n", std::nullopt, true},
        {"[env]\npython = \"3.11\"\n", "not a python; rm -rf\n", "3.11", false},
    };
    for (const auto& c : cases) {
        test::ManagedProject managed;
        managed.write_config(c.config);
        test::write_file(managed.root() / ".python-version", c.version_file);
        auto request = managed.open().python_request();
        // Refused means python_request returned an error instead of an optional version.
        ASSERT_EQ(!request, c.refused) << c.version_file;
        if (request) {
            EXPECT_EQ(*request, c.request) << c.version_file;
        }
    }
}

}  // namespace
}  // namespace tarn
