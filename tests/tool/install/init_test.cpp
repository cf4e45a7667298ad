/*
 * Runs the tarn binary's init command end to end in an empty directory and checks what it leaves
 * behind: the pyproject.toml manifest, .python-version, the .venv link and the project's state
 * record, in both JSON and prose output. Each test builds a Fresh fixture whose shell script is
 * handed to tarn through TARN_UV in place of uv, so each sync outcome is scripted. Refusals are
 * checked to happen before any file is written. The last test calls the manifest-name and
 * link-name helpers directly.
 */
#include "install/init.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarn_binary.h"

namespace tarn {
namespace {

using Json = nlohmann::json;
namespace stdfs = std::filesystem;

// An empty directory "my app.beta" under /var/tmp with fresh state
// locations, and a stand-in uv that plays `scenario`.
class Fresh {
public:
    // The scenario is the body of a shell script; the default exits 0, so a sync through it
    // succeeds.
    explicit Fresh(const std::string& scenario = "exit 0") {
        stdfs::create_directories(dir);
        test::write_file(uv, "#!/bin/sh\n" + scenario + "\n");
        // Adds owner execute so tarn can run the script as a program.
        stdfs::permissions(uv, stdfs::perms::owner_exec, stdfs::perm_options::add);
        state.env.set("TARN_UV", uv.string());
    }
    test::Outcome tarn(const std::string& args) const { return test::run_tarn(args, dir); }
    Project open() const { return *Project::at(dir); }

    test::StateEnv state;
    test::TmpDir base{"/var/tmp"};
    // The paths are canonical so they compare equal to the resolved paths tarn reports; dir and uv
    // both read base, which is declared, and so constructed, before them.
    stdfs::path dir = stdfs::canonical(base.path()) / "my app.beta";
    stdfs::path uv = stdfs::canonical(base.path()) / "bin" / "uv";
};

TEST(Init, NoSyncWritesTheManifestAndTheLink) {
    Fresh f;
    const auto r = f.tarn("--json init --no-sync");
    ASSERT_EQ(r.status, 0) << r.err;
    // The space in "my app.beta" becomes a hyphen while the dot is kept, and with no --python the
    // floor is >=3.9.
    EXPECT_EQ(test::slurp(f.dir / "pyproject.toml"),
              "[project]\nname = \"my-app.beta\"\nversion = \"0.1.0\"\nrequires-python = \">=3.9\"\n"
              "dependencies = []\n");
    EXPECT_FALSE(stdfs::exists(f.dir / ".python-version"));
    const auto project = f.open();
    // .venv is created as a symlink into the project's state, pointing at the environment
    // directory.
    EXPECT_EQ(stdfs::read_symlink(f.dir / ".venv"), project.venv_dir());
    const auto out = Json::parse(r.out);
    EXPECT_EQ(out["project"], f.dir.string());
    EXPECT_EQ(out["state"], project.state_dir.string());
    EXPECT_EQ(out["manifest"], "created");
    EXPECT_EQ(out["python"], nullptr);
    EXPECT_EQ(out["venv_link"], "Ours");
    EXPECT_EQ(out["warnings"], Json::array());
    EXPECT_FALSE(out.contains("sync"));
    const auto state = project.load_state();
    EXPECT_EQ(state.version, 1u);
    EXPECT_EQ(state.project_root, f.dir.string());
    // Nothing has been built yet, so the recorded provenance is Absent.
    EXPECT_EQ(state.provenance, Provenance::Absent);

    // Run again, the manifest is adopted untouched.
    test::write_file(f.dir / "pyproject.toml", "[project]\nname = \"mine\"\n");
    // Without --json the same command reports in prose, and an existing manifest is reported as
    // adopted, not created.
    const auto again = f.tarn("init --no-sync");
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "adopted pyproject.toml\n  project      " + f.dir.string() + "\n  environment  " +
                             project.venv_dir().string() + "\n  state        " + project.state_dir.string() +
                             "\n\nrun `tarn sync` to build the environment\n");
    EXPECT_EQ(test::slurp(f.dir / "pyproject.toml"), "[project]\nname = \"mine\"\n");
}

TEST(Init, PythonIsWrittenToTheManifestAndPythonVersion) {
    Fresh f;
    const auto r = f.tarn("init --no-sync --python 3.12");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(test::slurp(f.dir / "pyproject.toml").find("requires-python = \">=3.12\"\n"), std::string::npos);
    // The single --python value feeds both requires-python (as >=3.12) and .python-version.
    EXPECT_EQ(test::slurp(f.dir / ".python-version"), "3.12\n");
    EXPECT_NE(r.out.find("\n  python       3.12 (written to .python-version)\n"), std::string::npos) << r.out;
}

TEST(Init, PythonRequestThatIsNoVersionIsRefusedBeforeWriting) {
    Fresh f;
    // The shell quoting passes 3.12" with a literal double quote; it is refused with status 2
    // before pyproject.toml exists.
    const auto r = f.tarn("init --no-sync --python '3.12\"'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--python '3.12\"' contains characters a version does not"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(f.dir / "pyproject.toml"));
}

TEST(Init, ExistingVenvDirectoryIsLeftAloneUnlessReplaced) {
    Fresh f;
    // A real .venv directory is reported as Directory with one warning, left intact, and recorded
    // as HostInstalled.
    test::write_file(f.dir / ".venv" / "bin" / "python", "host\n");
    const auto r = f.tarn("--json init --no-sync");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = Json::parse(r.out);
    EXPECT_EQ(out["venv_link"], "Directory");
    EXPECT_EQ(out["warnings"].size(), 1u);
    EXPECT_TRUE(stdfs::is_regular_file(f.dir / ".venv" / "bin" / "python"));
    EXPECT_EQ(f.open().load_state().provenance, Provenance::HostInstalled);

    const auto prose = f.tarn("init --no-sync");
    EXPECT_NE(prose.err.find("warning: "), std::string::npos) << prose.err;

    // --replace-venv swaps the directory for the link; it reads Dangling because its target has
    // not been built.
    const auto replaced = f.tarn("--json init --no-sync --replace-venv");
    ASSERT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(Json::parse(replaced.out)["venv_link"], "Dangling");  // linked, nothing built yet
    EXPECT_TRUE(stdfs::is_symlink(f.dir / ".venv"));
}

TEST(Init, WidenedPolicyIsRefusedBeforeAnythingIsWritten) {
    Fresh f;
    // A tarn.toml granting host networking widens the defaults, so init stops with status 2.
    test::write_file(f.dir / "tarn.toml", "[run]\nnet = \"host\"\n");
    const auto r = f.tarn("init --no-sync --python 3.12");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("grants more than tarn's defaults"), std::string::npos) << r.err;
    // symlink_status makes even a dangling .venv link count as written.
    for (const char* name : {"pyproject.toml", ".python-version", ".venv"})
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.dir / name))) << name;
}

TEST(Init, ProjectOptionCreatesTheDirectory) {
    Fresh f;
    // The relative --project path is taken from the working directory, and both missing levels are
    // created.
    const auto r = test::run_tarn("--project 'new/my app.beta' init --no-sync", f.base.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(stdfs::is_regular_file(f.base.path() / "new" / "my app.beta" / "pyproject.toml"));
}

TEST(Init, SyncsWithUv) {
    {
        Fresh f;
        // Without --no-sync, init runs uv with sync --locked and reports the run under "sync".
        const auto r = f.tarn("--json init");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto sync = Json::parse(r.out)["sync"];
        EXPECT_EQ(sync["command"], Json({"sync", "--locked"}));
        EXPECT_EQ(sync["exit_code"], 0);
        const auto prose = f.tarn("init");
        ASSERT_EQ(prose.status, 0) << prose.err;
        EXPECT_NE(prose.out.find("\n\nenvironment ready\n"), std::string::npos) << prose.out;
    }
    {
        // A uv that fails makes init exit with uv's own status, here 3, and no "environment ready"
        // line.
        Fresh f("echo 'error: Failed to download' >&2; exit 3");
        const auto r = f.tarn("init");
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find("\nthe environment was not built: uv exited 3\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("environment ready"), std::string::npos) << r.out;
    }
}

TEST(Init, ManifestNames) {
    // "/" has no last component and falls back to "app"; case, underscores and hyphens are kept,
    // while the two-byte é and the space each become one hyphen, and the stray byte 0xff one more.
    const std::pair<const char*, const char*> cases[] = {
        {"/", "app"}, {"/x/My_App-2.0", "My_App-2.0"}, {"/x/caf\xc3\xa9 bar", "caf--bar"}, {"/x/a\xff", "a-"}};
    for (const auto& [dir, name] : cases)
        EXPECT_NE(install::new_manifest(dir, std::nullopt).find(std::string("name = \"") + name + "\"\n"),
                  std::string::npos)
            << dir;
    // An OtherLink is named with its target in quotes.
    EXPECT_EQ(install::link_name(VenvLink{VenvLink::OtherLink{"/elsewhere"}}), "OtherLink(\"/elsewhere\")");
}

}  // namespace
}  // namespace tarn
