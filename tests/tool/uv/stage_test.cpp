// Staged resolution: which projects can be resolved from a copy, what goes
// into the copy, and what comes back out of it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kvo/sha256.h"
#include "state_env.h"
#include "tarn_binary.h"
#include "tmpdir.h"
#include "base/toml_parse.h"
#include "uv/stage.h"

namespace tarn {
namespace {

namespace stdfs = std::filesystem;
using test::slurp;
using test::write_file;

// One manifest text, with the reason staging_for should give or nullopt when the project can be
// resolved from a copy.
struct ReasonCase {
    const char* manifest;
    std::optional<std::string> reason;
};

TEST(StagingFor, FirstMatchingRuleGivesTheReason) {
    // Every dynamic-metadata reason ends with this text after the list of fields. Only string
    // entries are listed, so the 3 in the third case is dropped, leaving [version, readme].
    const std::string dynamic_tail = " — the build backend must run against your source to produce that metadata";
    // The first rule a manifest meets gives the reason: a parse failure, then dynamic fields
    // (reported even beside a workspace table), a missing [project] table, a [tool.uv.workspace]
    // table, then a local source. An empty dynamic list does not count. A git source, workspace
    // given as a string, and a bare-string source give nullopt, as does a plain [tool.uv] table.
    const std::vector<ReasonCase> cases = {
        {"[project\nname = 1", "pyproject.toml could not be parsed"},
        {"[project]\nname = \"a\"\ndynamic = [\"version\"]\n", "[project] dynamic = [version]" + dynamic_tail},
        {"[project]\ndynamic = [\"version\", 3, \"readme\"]\n[tool.uv.workspace]\n",
         "[project] dynamic = [version, readme]" + dynamic_tail},
        {"", "pyproject.toml declares no [project] table, so uv needs the real directory"},
        {"[tool.black]\nline-length = 80\n",
         "pyproject.toml declares no [project] table, so uv needs the real directory"},
        {"[project]\nname = \"a\"\ndynamic = []\n[tool.uv.workspace]\nmembers = []\n",
         "[tool.uv.workspace] — workspace members live outside the manifest"},
        {"[project]\nname = \"a\"\n[tool.uv.sources]\nfoo = { git = \"https://example.com/foo\" }\n"
         "bar = { workspace = true }\n",
         "[tool.uv.sources] 'bar' is a local path dependency"},
        {"[tool.uv.sources]\nzed = { path = \"../zed\" }\n\"a\\u001b[31mb\" = { path = \"x\" }\n",
         "[tool.uv.sources] 'ab' is a local path dependency"},
        {"[project]\nname = \"a\"\n", std::nullopt},
        {"[tool.uv]\ndev-dependencies = []\n", std::nullopt},
        {"[project]\nname = \"a\"\n[tool.uv.sources]\nfoo = { workspace = \"true\" }\nbar = \"path\"\n", std::nullopt},
    };
    // In the escaped-key case the reason names 'ab', so the control characters in that key do not
    // reach the message.
    for (const auto& c : cases) EXPECT_EQ(uv::staging_for(c.manifest), c.reason) << c.manifest;
}

// A manifest before and after, with the entries manifest_changes should list, in order.
struct ChangeCase {
    const char* before;
    const char* after;
    std::vector<std::string> entries;
};

TEST(ManifestChanges, OnlySectionsBeyondTheDependencyListsAreListed) {
    const char* base =
        "[project]\nname = \"a\"\nversion = \"1\"\ndependencies = []\n[tool.uv]\nindex-url = \"x\"\n"
        "[tool.black]\nline-length = 80\n";
    // The first case changes only dependencies, optional dependencies, [tool.uv.sources] and
    // [dependency-groups], so nothing is listed. The second changes name, version, an escaped key,
    // [tool.uv], another [tool] table and [build-system], each listed once. Removing
    // [build-system] counts too. Turning the [project] table into a plain key lists [project]. A
    // version going from the integer 1 to the string "1" is a change.
    const std::vector<ChangeCase> cases = {
        {base,
         "[project]\nname = \"a\"\nversion = \"1\"\ndependencies = [\"rich\"]\n"
         "optional-dependencies = { cli = [\"click\"] }\n[tool.uv]\nindex-url = \"x\"\n"
         "[tool.uv.sources]\nrich = { git = \"https://example.com/rich\" }\n[tool.black]\nline-length = 80\n"
         "[dependency-groups]\ndev = [\"pytest\"]\n",
         {}},
        {base,
         "[project]\nname = \"b\"\nversion = \"2\"\n\"x\\u001b[2Jy\" = 1\ndependencies = []\n"
         "[tool.uv]\nindex-url = \"y\"\n"
         "[tool.black]\nline-length = 80\n[tool.setuptools]\npackages = []\n[build-system]\nrequires = []\n",
         {"[project] name", "[project] version", "[project] xy", "[tool.uv]", "[tool] (a section other than uv)",
          "[build-system]"}},
        {"[build-system]\nrequires = []\n[project]\nname = \"a\"\n", "[project]\nname = \"a\"\n", {"[build-system]"}},
        {"[project]\nname = \"a\"\n", "project = \"a\"\n", {"[project]"}},
        {"[project]\nname = \"a\"\nversion = 1\n", "[project]\nname = \"a\"\nversion = \"1\"\n", {"[project] version"}},
    };
    for (const auto& c : cases) {
        auto before = parse_toml(c.before);
        auto after = parse_toml(c.after);
        // Both texts must parse, or the comparison below has nothing to work on.
        ASSERT_TRUE(before && after) << c.before << c.after;
        EXPECT_EQ(uv::manifest_changes(*before, *after), c.entries) << c.after;
    }
}

// Each test gets its own state root and a project holding a fixed manifest and lock, which
// expect_project_untouched compares against afterwards.
struct StagedProject : ::testing::Test {
    test::StateEnv env;
    test::TmpDir dir{"/var/tmp"};
    // Built from the canonical directory, so root holds no symbolic-link components and paths
    // built from it match those in messages.
    stdfs::path root = stdfs::canonical(dir.path()) / "proj";
    const std::string manifest = "[project]\nname = \"proj\"\nversion = \"0.1\"\ndependencies = []\n";
    const std::string lock = "version = 1\n";

    void SetUp() override {
        write_file(root / "pyproject.toml", manifest);
        write_file(root / "uv.lock", lock);
    }
    // Aborts when the project cannot be opened or its directories made, since every test here
    // needs both.
    Project open() const {
        auto project = Project::at(root);
        if (!project || !project->ensure_dirs()) std::abort();
        return *project;
    }
    // A stage as a finished resolution left it.
    uv::Stage staged(const std::map<std::string, std::string>& results) const {
        // Warnings printed by prepare_stage are captured and thrown away so they do not clutter
        // the test output.
        testing::internal::CaptureStderr();
        auto stage = uv::prepare_stage(open());
        testing::internal::GetCapturedStderr();
        if (!stage) std::abort();
        // Result files overwrite the copies prepare_stage placed in the stage, as a finished
        // resolution would.
        for (const auto& [name, text] : results) write_file(stage->dir / name, text);
        return *stage;
    }
    void expect_project_untouched() const {
        EXPECT_EQ(slurp(root / "pyproject.toml"), manifest);
        EXPECT_EQ(slurp(root / "uv.lock"), lock);
    }
};

// Sorted names of the entries directly inside dir, so comparisons do not depend on directory
// order.
std::vector<std::string> entries(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(StagedProject, PrepareCopiesTheStagedFileSetAndNothingElse) {
    for (const char* name : {".python-version", "README.rst", "LICENSE.txt", "main.py", ".env", "setup.py"})
        write_file(root / name, name);
    write_file(root / "tarn.toml", "");
    write_file(root / "src" / "proj" / "__init__.py", "");
    write_file(dir.path() / "elsewhere.md", "not the project's");
    // README.md is a symbolic link to a file outside the project; it is skipped with a warning,
    // not copied through.
    stdfs::create_symlink(dir.path() / "elsewhere.md", root / "README.md");
    // A FIFO named LICENSE is skipped as not a regular file rather than read.
    ASSERT_EQ(::mkfifo((root / "LICENSE").c_str(), 0600), 0);
    const auto project = open();
    // A leftover file in the stage directory must be gone after prepare_stage.
    write_file(project.state_dir / "stage" / "left-over", "from the last resolution");

    testing::internal::CaptureStderr();
    auto stage = uv::prepare_stage(project);
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stage) << stage.error().display();

    EXPECT_EQ(stage->dir, project.state_dir / "stage");
    // .python-version, README.rst and LICENSE.txt are copied alongside the manifest and lock.
    // main.py, .env, setup.py, tarn.toml and src are not.
    EXPECT_EQ(entries(stage->dir),
              (std::vector<std::string>{".python-version", "LICENSE.txt", "README.rst", "pyproject.toml", "uv.lock"}));
    EXPECT_EQ(slurp(stage->dir / "pyproject.toml"), manifest);
    // The digests are the hex SHA-256 of the project's manifest and lock as copied.
    EXPECT_EQ(stage->manifest_digest, kvo::sha256_hex(manifest));
    EXPECT_EQ(stage->lock_digest, kvo::sha256_hex(lock));
    EXPECT_NE(err.find("warning: not staging README.md — " + (root / "README.md").string() + " is a symbolic link"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("warning: not staging LICENSE — " + (root / "LICENSE").string() + " is not a regular file"),
              std::string::npos)
        << err;
    // Four newlines: each of the two warnings is one line plus an indented reason line, and
    // nothing else was printed.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;  // two warnings, each "what\n  why\n"
}

// A file that claims any size (here sparse) is not copied into the stage.
TEST_F(StagedProject, OversizedFilesAreNotStaged) {
    // uv.toml is staged when present, as the expected listing shows.
    write_file(root / "uv.toml", "no-cache = false\n");
    {
        std::ofstream readme(root / "README.md");
    }
    // 300 << 20 bytes is 300 MiB. resize_file leaves the file sparse, so the refusal rests on the
    // reported size, not on disk usage.
    stdfs::resize_file(root / "README.md", 300ull << 20);
    testing::internal::CaptureStderr();
    auto stage = uv::prepare_stage(open());
    const auto err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stage) << stage.error().display();
    EXPECT_EQ(entries(stage->dir), (std::vector<std::string>{"pyproject.toml", "uv.lock", "uv.toml"}));
    EXPECT_NE(err.find("warning: not staging README.md — " + (root / "README.md").string() + " is 300 MiB"),
              std::string::npos)
        << err;
}

TEST_F(StagedProject, MissingLockHasNoDigest) {
    // Without uv.lock, the stage holds only the manifest.
    stdfs::remove(root / "uv.lock");
    auto stage = uv::prepare_stage(open());
    ASSERT_TRUE(stage);
    EXPECT_EQ(stage->lock_digest, std::nullopt);
    EXPECT_EQ(entries(stage->dir), std::vector<std::string>{"pyproject.toml"});
}

TEST_F(StagedProject, ReadStagedAndDigest) {
    auto stage = staged({{"uv.lock", "changed = true\n"}});
    EXPECT_EQ(*uv::read_staged(stage.dir / "uv.lock"), "changed = true\n");
    EXPECT_EQ(*uv::staged_digest(stage.dir / "uv.lock"), kvo::sha256_hex("changed = true\n"));
    // A missing file is a success holding nullopt, not an error.
    EXPECT_EQ(*uv::read_staged(stage.dir / "absent"), std::nullopt);
    EXPECT_EQ(*uv::staged_digest(stage.dir / "absent"), std::nullopt);

    ASSERT_EQ(::mkfifo((stage.dir / "fifo").c_str(), 0600), 0);
    stdfs::create_symlink(stage.dir / "uv.lock", stage.dir / "link");
    stdfs::create_symlink(stage.dir / "nowhere", stage.dir / "dangling");
    // A FIFO, a link to a regular file and a dangling link all get the same refusal and hint, so a
    // link is not followed even when its target is a regular file.
    for (const char* name : {"fifo", "link", "dangling"}) {
        auto read = uv::read_staged(stage.dir / name);
        ASSERT_FALSE(read) << name;
        const auto* refused = read.error().as<TarnError::Refused>();
        ASSERT_NE(refused, nullptr) << name;
        EXPECT_EQ(refused->what, (stage.dir / name).string() + " is not a regular file");
        EXPECT_EQ(refused->hint,
                  "this usually means a build backend interfered; inspect the staging directory and re-run");
    }
}

// The comment and blank line in the new manifest must come back unchanged, showing a byte-for-byte
// copy.
TEST_F(StagedProject, AddCopiesBackBothFilesByteForByte) {
    const std::string new_manifest =
        "[project]\nname = \"proj\"\nversion = \"0.1\"\ndependencies = [\"rich>=13\"]  # added\n\n"
        "[tool.uv.sources]\nrich = { git = \"https://example.com/rich\" }\n";
    const std::string new_lock = "version = 1\n\n[[package]]\nname = \"rich\"\n";
    auto stage = staged({{"pyproject.toml", new_manifest}, {"uv.lock", new_lock}});

    // The third argument allows the manifest to change; the false case below refuses any manifest
    // change.
    auto result = uv::apply_stage(open(), stage, true);
    ASSERT_TRUE(result) << result.error().display();
    // applied lists the files written, manifest first.
    EXPECT_EQ(result->applied, (std::vector<std::string>{"pyproject.toml", "uv.lock"}));
    EXPECT_EQ(slurp(root / "pyproject.toml"), new_manifest);
    EXPECT_EQ(slurp(root / "uv.lock"), new_lock);
}

// Code that ran during resolution may not use the copy-back to change the
// project: anything beyond the dependency sections refuses it whole.
TEST_F(StagedProject, ChangesBeyondTheDependenciesRefuseTheCopyBack) {
    // may_change is passed as apply_stage's third argument, and sections is the text why must
    // begin with.
    struct Case {
        std::string manifest;
        bool may_change;
        std::string sections;
    };
    const std::string deps = "[project]\nname = \"proj\"\nversion = \"0.1\"\ndependencies = [\"rich\"]\n";
    // The cases add dynamic and a [tool.pytest.ini_options] table; drop dependencies and change
    // version; set a [tool.uv] option; and change only dependencies while changes are not allowed.
    // The second case shows a removed dependency list is not itself listed.
    for (const auto& c : std::vector<Case>{
             {deps + "dynamic = [\"readme\"]\n[tool.pytest.ini_options]\naddopts = \"-p evil_plugin\"\n", true,
              "changed: [project] dynamic, [tool] (a section other than uv)."},
             {"[project]\nname = \"proj\"\nversion = \"6.6.6\"\n", true, "changed: [project] version."},
             {deps + "[tool.uv]\nno-build-isolation = true\n", true, "changed: [tool.uv]."},
             {deps, false, "changed: pyproject.toml (this command does not change it)."}}) {
        // The lock also changes in each case, and it must not come back either.
        auto stage = staged({{"pyproject.toml", c.manifest}, {"uv.lock", "version = 2\n"}});
        auto result = uv::apply_stage(open(), stage, c.may_change);
        ASSERT_FALSE(result) << c.manifest;
        const auto* refused = result.error().as<TarnError::Refused>();
        ASSERT_NE(refused, nullptr) << result.error().display();
        // rfind at position 0 checks that why starts with the expected text.
        EXPECT_EQ(refused->why.rfind(c.sections, 0), 0u) << refused->why;
        // The hint names the staged manifest, so the user knows which file to inspect.
        EXPECT_NE(refused->hint.find((stage.dir / "pyproject.toml").string()), std::string::npos);
        expect_project_untouched();
    }
    // The control: dependency lists, groups and sources come back.
    auto stage = staged({{"pyproject.toml", deps + "[dependency-groups]\ndev = [\"pytest\"]\n"
                                                   "[tool.uv.sources]\nrich = { git = \"https://example.com/r\" }\n"}});
    auto result = uv::apply_stage(open(), stage, true);
    ASSERT_TRUE(result) << result.error().display();
    // No lock was written into this stage, so only the manifest differs and comes back.
    EXPECT_EQ(result->applied, std::vector<std::string>{"pyproject.toml"});
}

TEST_F(StagedProject, UnchangedFilesAreNotWritten) {
    auto stage = staged({});
    // The project's lock is edited after staging. The staged lock still matches what was staged,
    // so nothing is written and the edit survives.
    write_file(root / "uv.lock", "edited meanwhile = true\n");
    auto result = uv::apply_stage(open(), stage, true);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->applied, std::vector<std::string>{});
    EXPECT_EQ(slurp(root / "uv.lock"), "edited meanwhile = true\n");
}

TEST_F(StagedProject, ARemovedStagedFileCopiesNothing) {
    auto stage = staged({});
    // With both results removed, apply_stage succeeds and copies nothing.
    stdfs::remove(stage.dir / "pyproject.toml");
    stdfs::remove(stage.dir / "uv.lock");
    auto result = uv::apply_stage(open(), stage, true);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->applied, std::vector<std::string>{});
    expect_project_untouched();
}

TEST_F(StagedProject, OnlyTheTwoFilesComeBack) {
    auto stage = staged({{".python-version", "2.7\n"},
                         {"setup.py", "import os\n"},
                         {"README.md", "rewritten\n"},
                         {"uv.lock", "version = 3\n"}});
    // The project's own .python-version, written after staging, must keep its value.
    write_file(root / ".python-version", "3.12\n");
    auto result = uv::apply_stage(open(), stage, true);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->applied, std::vector<std::string>{"uv.lock"});
    // The staged setup.py and README.md do not appear in the project.
    EXPECT_EQ(entries(root), (std::vector<std::string>{".python-version", "pyproject.toml", "uv.lock"}));
    EXPECT_EQ(slurp(root / ".python-version"), "3.12\n");
}

TEST_F(StagedProject, ASymlinkedStagedResultIsRefusedAndNothingIsCopied) {
    write_file(dir.path() / "target.toml", "version = 9\n");
    for (const char* linked : {"pyproject.toml", "uv.lock"}) {
        auto stage = staged({{"pyproject.toml",
                              "[project]\nname = \"proj\"\nversion = \"0.1\"\ndependencies = [\"x\"]\n"},
                             {"uv.lock", "version = 2\n"}});
        // Each file in turn becomes a link to a file outside the stage, and either link refuses
        // the whole copy-back, including the other file's change.
        stdfs::remove(stage.dir / linked);
        stdfs::create_symlink(dir.path() / "target.toml", stage.dir / linked);

        auto result = uv::apply_stage(open(), stage, true);
        ASSERT_FALSE(result) << linked;
        const auto* refused = result.error().as<TarnError::Refused>();
        ASSERT_NE(refused, nullptr) << result.error().display();
        EXPECT_EQ(refused->what, (stage.dir / linked).string() + " is not a regular file");
        expect_project_untouched();
    }
}

TEST_F(StagedProject, InvalidStagedTomlIsRefusedAndNothingIsCopied) {
    struct Case {
        const char* name;
        const char* message;
    };
    for (const auto& c : {Case{"pyproject.toml", "staged manifest is invalid: "},
                          Case{"uv.lock", "staged lockfile is invalid: "}}) {
        auto stage = staged({{"pyproject.toml",
                              "[project]\nname = \"proj\"\nversion = \"0.1\"\ndependencies = [\"x\"]\n"},
                             {"uv.lock", "version = 2\n"}});
        // Each file in turn is made invalid TOML. The Config error names that staged file, and its
        // message begins with which file it was.
        write_file(stage.dir / c.name, "[broken\n");

        auto result = uv::apply_stage(open(), stage, true);
        ASSERT_FALSE(result) << c.name;
        const auto* config = result.error().as<TarnError::Config>();
        ASSERT_NE(config, nullptr) << result.error().display();
        EXPECT_EQ(config->path, stage.dir / c.name);
        EXPECT_EQ(config->message.rfind(c.message, 0), 0u) << config->message;
        expect_project_untouched();
    }
}

TEST_F(StagedProject, CopyBackNeverWritesThroughALinkInTheProject) {
    auto stage = staged({{"uv.lock", "version = 2\n"}});
    write_file(dir.path() / "outside.lock", "not the project's\n");
    stdfs::remove(root / "uv.lock");
    // The project's uv.lock is a link to a file outside the project; the copy-back is refused
    // rather than writing to the link's target.
    stdfs::create_symlink(dir.path() / "outside.lock", root / "uv.lock");

    auto result = uv::apply_stage(open(), stage, true);
    ASSERT_FALSE(result);
    ASSERT_NE(result.error().as<TarnError::Refused>(), nullptr) << result.error().display();
    // The file outside the project keeps its text.
    EXPECT_EQ(slurp(dir.path() / "outside.lock"), "not the project's\n");
}

}  // namespace
}  // namespace tarn
