// `tarn trust` and the command context as a user meets them, through the binary.
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "project/project.h"
#include "state_env.h"
#include "tarn_binary.h"

namespace tarn {
namespace {

namespace stdfs = std::filesystem;

using test::write_file;

// A short alias so that each call reads as a tarn command line.
test::Outcome tarn(const std::string& args, const stdfs::path& cwd) { return test::run_tarn(args, cwd); }

// The fixture is a uv workspace at root that names a "member" package, under an isolated state
// directory. Each test adds what it needs to that tree.
struct TrustCommand : ::testing::Test {
    test::StateEnv env;
    test::TmpDir dir{"/var/tmp"};
    stdfs::path root = stdfs::canonical(dir.path()) / "ws";

    void SetUp() override { write_file(root / "pyproject.toml", "[tool.uv.workspace]\nmembers = [\"member\"]\n"); }
};

// The first trust records the policy, so there is nothing to accept. Later edits widen it: the
// JSON lists each accepted widening, and an immediate repeat, with --json after the command,
// accepts none.
TEST_F(TrustCommand, TrustProseAndJson) {
    write_file(root / "tarn.toml", "[run]\nnet = [\"a.example.com\"]\n");
    const std::string config = (root / "tarn.toml").string();
    auto first = tarn("trust", root);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "nothing to accept — " + config + " already matches what tarn recorded\n");
    EXPECT_EQ(first.err, "");

    write_file(root / "tarn.toml", "[run]\nnet = [\"a.example.com\", \"b.example.com\"]\n[run.fs]\nread = [\"/data\"]\n");
    auto json = tarn("--json trust", root);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\n  \"config\": \"" + config +
                            "\",\n  \"accepted\": [\n    \"[run] net: added b.example.com\",\n"
                            "    \"[run.fs] read: added /data\"\n  ]\n}\n");
    EXPECT_EQ(json.err, "");
    auto again = tarn("trust --json", root);
    EXPECT_EQ(nlohmann::json::parse(again.out)["accepted"], nlohmann::json::array());

    // Changing net from an allowlist to "host" counts as one widening. It is shown with an arrow
    // from the old form to the new.
    write_file(root / "tarn.toml", "[run]\nnet = \"host\"\n");
    auto prose = tarn("trust", root);
    EXPECT_EQ(prose.out, "accepted 1 widening(s) in " + config + ":\n  + [run] net: allowlist → host\n");
}

// The workspace note goes to stderr only when the command resolves to the workspace from inside a
// member. It does not appear at the root, in a non-member directory, with --json, or when
// --project names the directory explicitly.
TEST_F(TrustCommand, WorkspaceMemberNoteOnlyWhenItApplies) {
    write_file(root / "member" / "pyproject.toml", "[project]\nname = \"member\"\n");
    stdfs::create_directories(root / "docs");
    const std::string note =
        "note: using the workspace at " + root.string() + " — its lockfile and environment cover every member.\n";
    EXPECT_EQ(tarn("trust", root / "member").err, note);
    EXPECT_EQ(tarn("trust", root).err, "");
    EXPECT_EQ(tarn("trust", root / "docs").err, "");
    EXPECT_EQ(tarn("--json trust", root / "member").err, "");
    EXPECT_EQ(tarn("--project member trust", root).err, "");
    EXPECT_EQ(tarn("--project . trust", root / "member").err, "");
}

// The outer project is a plain project, and inner is a separate project marked by its own uv.lock.
// The nesting note appears only once the outer project has recorded state.
TEST_F(TrustCommand, NestedTrackedProjectNote) {
    write_file(root / "pyproject.toml", "[project]\nname = \"outer\"\n");  // not a workspace
    write_file(root / "inner" / "uv.lock", "");
    EXPECT_EQ(tarn("trust", root / "inner").err, "");  // the outer project has no state yet
    ASSERT_EQ(tarn("trust", root).status, 0);
    EXPECT_EQ(tarn("trust", root / "inner").err,
              "note: this project sits inside " + root.string() +
                  ", which tarn also tracks. Each has its own policy and environment — check you are in the one you "
                  "meant.\n");
}

// Each failure exits 2 and prints its message to stderr.
TEST_F(TrustCommand, MissingProjectDirectoryAndUnusableStateLocations) {
    auto missing = tarn("--project nowhere trust", root);
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err.rfind("tarn: nowhere: No such file or directory", 0), 0u) << missing.err;

    env.env.set("TARN_STATE_DIR", "relative-state");
    auto relative = tarn("trust", root);
    EXPECT_EQ(relative.status, 2);
    EXPECT_EQ(relative.err.rfind("tarn: TARN_STATE_DIR must be an absolute path\n", 0), 0u) << relative.err;
    EXPECT_EQ(relative.out, "");

    // A state directory inside the project is refused. With --json, the error is a JSON object on
    // stderr.
    env.env.set("TARN_STATE_DIR", (root / ".state").string());
    auto inside = tarn("--json trust", root);
    EXPECT_EQ(inside.status, 2);
    EXPECT_EQ(inside.out, "");
    EXPECT_NE(nlohmann::json::parse(inside.err)["error"].get<std::string>().find("is inside the project"),
              std::string::npos);
    // Nothing was created: root still holds just pyproject.toml, and the state directory was never
    // made.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(root), stdfs::directory_iterator()), 1);  // pyproject.toml only
    EXPECT_FALSE(stdfs::exists(env.state()));
}

}  // namespace
}  // namespace tarn
