/*
 * Tests the per-project state record kept in state.json. save_state writes every member in a fixed
 * order with mode 0600. load_state reads the record back and gives a fresh State for each tested
 * kind of unusable content, symbolic link or FIFO. update_state's changes from concurrent
 * processes are checked to all survive. The file also covers write_atomic, lock_is_current against
 * uv.lock, the .venv link checks and repairs, and the bounded search for bytecode. StateFixture
 * gives each test its own state root and a minimal project.
 */
#include "project/state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "project/project.h"
#include "state_env.h"
#include "tmpdir.h"
#include "base/util.h"

namespace tarn {
namespace {

// Reads the whole file as bytes. A missing file yields an empty string, because the failed stream
// gives no characters.
std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary ofstream is flushed and closed at the end of the statement, so a read right after
// sees the text. Parent directories are not created here.
void write(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// A project with its state directories, under a fresh state root.
struct StateFixture : ::testing::Test {
    // Constructed before SetUp runs, so the state root is already in the environment when the
    // project is opened.
    test::StateEnv env;
    test::TmpDir dir{"/var/tmp"};
    Project project;

    // The manifest is written before Project::at opens the directory, and ensure_dirs must succeed
    // before any test writes state_file().
    void SetUp() override {
        write(dir.path() / "pyproject.toml", "[project]\nname = \"p\"\n");
        auto p = Project::at(dir.path());
        ASSERT_TRUE(p) << p.error().display();
        project = std::move(*p);
        ASSERT_TRUE(project.ensure_dirs());
    }
    stdfs::path state_file() const { return project.state_dir / "state.json"; }
    // What load_state is expected to return whenever the record cannot be used: a fresh State for
    // this project's root.
    State fresh() const { return State::fresh(project.root.string()); }
};

TEST_F(StateFixture, SavedRecordHasEveryMemberInOrderAndIsPrivate) {
    State s = fresh();
    s.provenance = Provenance::HostInstalled;
    s.last_sync_ms = 17;
    ASSERT_TRUE(project.save_state(s));
    auto text = slurp(state_file());
    // The first 16 characters pin both the two-space indentation and version as the first member.
    EXPECT_EQ(text.substr(0, 16), "{\n  \"version\": 1");
    std::vector<std::string> order;
    const auto doc = nlohmann::ordered_json::parse(text);
    for (const auto& [key, value] : doc.items()) order.push_back(key);
    EXPECT_EQ(order, (std::vector<std::string>{"version", "project_root", "provenance", "python", "lock_hash",
                                               "last_sync_ms", "install_digest", "run_digest", "trusted"}));
    EXPECT_NE(text.find("\"provenance\": \"host-installed\""), std::string::npos);
    EXPECT_NE(text.find("\"python\": null"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
    // Only permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(project.load_state(), s);
}

TEST_F(StateFixture, MissingMembersTakeEmptyValuesAndUnknownOnesAreDropped) {
    // One unknown member and one known member; every other known member is missing.
    write(state_file(), R"({"extra": [1, 2], "run_digest": "abc"})");
    State s = project.load_state();
    // version reads as 0 and project_root as empty, unlike fresh(), so missing members take empty
    // values rather than fresh defaults.
    EXPECT_EQ(s.version, 0u);
    EXPECT_EQ(s.project_root, "");
    EXPECT_EQ(s.provenance, Provenance::Absent);
    EXPECT_EQ(s.run_digest, "abc");
    EXPECT_EQ(s.trusted, std::nullopt);
    ASSERT_TRUE(project.save_state(s));
    // Saving writes only the known members, so the unknown extra member is dropped.
    EXPECT_EQ(slurp(state_file()).find("extra"), std::string::npos);
}

TEST_F(StateFixture, UnusableRecordsReadAsFreshAndAreReplacedOnSave) {
    // Each entry is unusable in a different way: truncated or non-JSON text, a top-level array, an
    // unknown provenance, a version that is negative, one past the largest 32-bit unsigned value
    // or not an integer, members of the wrong type, and 100000 nested brackets.
    const std::vector<std::string> bad = {
        "",
        "{\"version\": 1, \"project_root\": \"/x\"",  // truncated
        "not json",
        "[]",
        R"({"provenance": "installed"})",
        R"({"version": -1})",
        R"({"version": 4294967296})",
        R"({"version": 1.0})",
        R"({"last_sync_ms": "soon"})",
        R"({"trusted": {"run_net": "everything"}})",
        R"({"trusted": {"run_hosts": [1]}})",
        R"({"trusted": 7})",
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const auto& text : bad) {
        write(state_file(), text);
        // Only the first 60 characters go into a failure message, which keeps the bracket case
        // readable.
        EXPECT_EQ(project.load_state(), fresh()) << text.substr(0, 60);
    }
    // After the last bad record, update_state still succeeds and load_state sees its change, so an
    // unusable record is replaced rather than blocking writes.
    ASSERT_TRUE(project.update_state([](State& s) { s.python = "3.13"; }));
    EXPECT_EQ(project.load_state().python, "3.13");
}

TEST_F(StateFixture, PlantedLinkOrFifoReadsAsFreshWithoutFollowingOrBlocking) {
    const auto elsewhere = dir.path() / "elsewhere.json";
    write(elsewhere, R"({"version": 1, "project_root": "/forged", "python": "9"})");
    // state.json becomes a symbolic link to a file with different contents, which load_state must
    // not read through.
    stdfs::create_symlink(elsewhere, state_file());
    EXPECT_EQ(project.load_state(), fresh());
    ASSERT_TRUE(project.save_state(fresh()));  // replaces the link, not its target
    EXPECT_FALSE(stdfs::is_symlink(state_file()));
    // The former target still holds its own text, so saving did not write through the link.
    EXPECT_NE(slurp(elsewhere).find("/forged"), std::string::npos);

    stdfs::remove(state_file());
    // Opening a FIFO for reading normally waits for a writer, so load_state returning at all shows
    // it did not wait on one.
    ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0);
    EXPECT_EQ(project.load_state(), fresh());
}

TEST(WriteAtomic, FailureLeavesNoTemporaryFile) {
    test::TmpDir dir("/var/tmp");
    const auto target = dir.path() / "occupied";
    stdfs::create_directory(target);
    std::ofstream(target / "keep");  // a non-empty directory cannot be renamed over
    // The target is a non-empty directory, so the write cannot complete.
    auto written = write_atomic(target, "x");
    ASSERT_FALSE(written);
    ASSERT_NE(written.error().as<TarnError::Io>(), nullptr);
    // The Io error names the target path.
    EXPECT_EQ(written.error().as<TarnError::Io>()->path, target);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) ++entries;
    // Only occupied remains in the directory, so the failed write left no other file behind.
    EXPECT_EQ(entries, 1u);

    // "/" has no parent and is refused with exactly this message.
    EXPECT_EQ(write_atomic("/", "x").error().display(), "/ has no parent");
    // Missing parent directories are created on the way.
    ASSERT_TRUE(write_atomic(dir.path() / "new" / "deeper" / "file", "y"));
    EXPECT_EQ(slurp(dir.path() / "new" / "deeper" / "file"), "y");
}

// Separate processes hammer update_state, each on its own member; a lost
// update shows as a counter that falls short.
TEST_F(StateFixture, ConcurrentUpdatesOfDifferentMembersAllSurvive) {
    // Four processes, two per member, each run 150 updates, so each counter must end at 2 × 150 =
    // 300.
    constexpr int kRounds = 150;
    auto worker = [&](bool first) {
        for (int i = 0; i < kRounds; ++i) {
            auto ok = project.update_state([&](State& s) {
                // The first kind of worker counts in last_sync_ms. The other stores its count as a
                // decimal string in python, starting from "0".
                if (first) s.last_sync_ms = s.last_sync_ms.value_or(0) + 1;
                else s.python = std::to_string(std::stoi(s.python.value_or("0")) + 1);
            });
            if (!ok) return false;
        }
        return true;
    };
    std::vector<pid_t> children;
    for (bool first : {true, false, true, false}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit so that exit handlers and static destructors in its copy
        // of the test process do not run. It reports only through its exit status.
        if (pid == 0) ::_exit(worker(first) ? 0 : 1);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    State s = project.load_state();
    // One lost update leaves a counter below 300.
    EXPECT_EQ(s.last_sync_ms, 2u * kRounds);
    EXPECT_EQ(s.python, std::to_string(2 * kRounds));
    // No .tmp file may remain in state_dir after all the writers have finished.
    for (const auto& e : stdfs::directory_iterator(project.state_dir))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(StateFixture, LockIsCurrent) {
    State s = fresh();
    // With no uv.lock there is no answer, which is nullopt rather than false.
    EXPECT_EQ(project.lock_is_current(s), std::nullopt);  // no uv.lock
    write(project.root / "uv.lock", "version = 1\n");
    EXPECT_EQ(project.lock_is_current(s), std::nullopt);  // nothing recorded
    // The recorded hash is the lock file's SHA-256, so the same contents give true and any edit
    // gives false.
    s.lock_hash = util::sha256_file(project.root / "uv.lock");
    EXPECT_EQ(project.lock_is_current(s), true);
    write(project.root / "uv.lock", "version = 2\n");
    EXPECT_EQ(project.lock_is_current(s), false);
}

TEST_F(StateFixture, VenvLinkStatesAndRepairs) {
    const auto link = project.root / ".venv";
    EXPECT_TRUE(project.venv_link_status().is<VenvLink::Absent>());
    auto made = project.ensure_venv_link();
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->is<VenvLink::Ours>());
    EXPECT_EQ(stdfs::read_symlink(link), project.venv_dir());
    auto dangling = project.venv_link_status();
    // The link reads as Dangling until pyvenv.cfg is written under venv_dir. The same link then
    // reads as Ours, with no warning.
    EXPECT_TRUE(dangling.is<VenvLink::Dangling>());
    EXPECT_EQ(dangling.warning(), ".venv points at tarn's environment, which has not been built yet — run `tarn sync`.");
    write(project.venv_dir() / "pyvenv.cfg", "home = /usr\n");
    EXPECT_TRUE(project.venv_link_status().is<VenvLink::Ours>());
    EXPECT_EQ(project.venv_link_status().warning(), std::nullopt);

    // Some other environment: the link is replaced, its target untouched.
    const auto other = dir.path() / "other-env";
    stdfs::create_directory(other);
    write(other / "pyvenv.cfg", "other");
    stdfs::remove(link);
    stdfs::create_directory_symlink(other, link);
    auto status = project.venv_link_status();
    ASSERT_TRUE(status.is<VenvLink::OtherLink>());
    EXPECT_EQ(std::get<VenvLink::OtherLink>(status.kind).target, other);
    // A link to another environment is pointed at venv_dir instead, and that environment's files
    // are left as they were.
    EXPECT_TRUE(project.ensure_venv_link()->is<VenvLink::Ours>());
    EXPECT_EQ(stdfs::read_symlink(link), project.venv_dir());
    EXPECT_EQ(slurp(other / "pyvenv.cfg"), "other");

    // A real directory is left alone, and removed only on request.
    stdfs::remove(link);
    stdfs::create_directories(link / "lib");
    EXPECT_TRUE(project.venv_link_status().is<VenvLink::Directory>());
    EXPECT_NE(project.venv_link_status().warning()->find("run `tarn init --replace-venv`"), std::string::npos);
    // ensure_venv_link leaves a real directory in place and still reports Directory. Only
    // replace_venv_directory swaps it for the link.
    EXPECT_TRUE(project.ensure_venv_link()->is<VenvLink::Directory>());
    EXPECT_TRUE(stdfs::is_directory(link / "lib"));
    ASSERT_TRUE(project.replace_venv_directory());
    EXPECT_EQ(stdfs::read_symlink(link), project.venv_dir());

    // A plain file named .venv is not removed.
    stdfs::remove(link);
    write(link, "not a venv");
    // A regular file at .venv makes replace_venv_directory fail with an Io error naming that path,
    // and the file keeps its contents.
    auto replaced = project.replace_venv_directory();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().as<TarnError::Io>()->path, link);
    EXPECT_EQ(slurp(link), "not a venv");
}

TEST_F(StateFixture, BytecodeSearchStopsAtItsBudget) {
    const auto venv = project.venv_dir();
    stdfs::create_directories(venv / "lib" / "pkg");
    EXPECT_FALSE(project.venv_has_bytecode());
    std::ofstream(venv / "lib" / "pkg" / "mod.pyc");
    EXPECT_TRUE(project.venv_has_bytecode());
    stdfs::remove_all(venv / "lib");

    stdfs::create_directories(venv / "big");
    std::ofstream(venv / "big" / ".pyc");  // no extension: not bytecode
    // The 25000 empty .py files make big large enough to use up the search budget.
    for (int i = 0; i < 25000; ++i) std::ofstream(venv / "big" / ("m" + std::to_string(i) + ".py"));
    EXPECT_FALSE(project.venv_has_bytecode());

    // A .pyc behind the big directory is past the budget: the walk gives up.
    stdfs::create_directories(venv / "late");
    std::ofstream(venv / "late" / "mod.pyc");
    // directory_iterator order is unspecified. The .pyc in late is found only when late is listed
    // before big, so the expectation follows whichever order the filesystem gives.
    bool late_first = stdfs::directory_iterator(venv)->path().filename() == "late";
    EXPECT_EQ(project.venv_has_bytecode(), late_first);
}

}  // namespace
}  // namespace tarn
