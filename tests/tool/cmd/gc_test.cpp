// `tarn gc` as a user runs it: which state directories it lists, and that it
// deletes only with --prune.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "project/state.h"
#include "state_env.h"
#include "tarn_binary.h"
#include "tmpdir.h"
#include "base/util.h"

namespace tarn {
namespace {

namespace stdfs = std::filesystem;
using test::run_tarn;
using test::write_file;

// These two texts are the reasons gc gives for a removable state directory. The listing and JSON
// expectations below reuse them verbatim.
constexpr const char* kGone = "the project directory no longer exists";
constexpr const char* kNothing = "no usable state.json and no environment — nothing identifies a project";

// StateEnv gives the binary its own state directory, whose projects/ subdirectory holds one state
// directory per project. base is canonicalised so that paths built here match the resolved paths
// the binary prints.
struct Gc : ::testing::Test {
    test::StateEnv env;
    test::TmpDir dir{"/var/tmp"};
    stdfs::path base = stdfs::canonical(dir.path());
    stdfs::path projects = env.state() / "projects";

    // A state directory whose state.json records `root`.
    stdfs::path recorded(const std::string& key, const stdfs::path& root) {
        // The state.json comes from a freshly created state for root. The 2049-byte receipt (2048
        // 'x' plus a newline) makes the directory's size more than a few bytes.
        write_file(projects / key / "state.json", *State::fresh(root.string()).serialize());
        write_file(projects / key / "receipt.jsonl", std::string(2048, 'x') + "\n");
        return projects / key;
    }
};

// Six entries are laid out under projects/: a state whose root is gone, a live state, a venv with
// no state.json, malformed JSON, a plain file and a symlink. Only the four real directories are
// counted as scanned, and only "gone" and "unusable" are removable.
TEST_F(Gc, ListsWithoutPruningAndDeletesOnlyWithPrune) {
    stdfs::create_directories(base / "live");
    const auto gone = recorded("gone-0123456789ab", base / "deleted");
    const auto live = recorded("live-0123456789ab", base / "live");
    const auto env_only = projects / "envonly-0123456789ab";
    write_file(env_only / "venv" / "pyvenv.cfg", "home = /usr/bin\n");
    const auto unusable = projects / "unusable-0123456789ab";
    // The ten bytes of "{ not json" are the whole directory, which is why it is listed at "10 B".
    write_file(unusable / "state.json", "{ not json");
    write_file(projects / "stray-file", "");
    stdfs::create_symlink(live, projects / "link-0123456789ab");

    // The expected size is measured with the same utilities gc reports with, so the test does not
    // depend on the exact length of a serialised state.json.
    const auto gone_bytes = util::dir_size(gone);
    const auto gone_size = util::human_bytes(gone_bytes);

    auto listed = run_tarn("gc", base);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "scanned 4 project state directories\n"
                          "  " + gone_size + "  " + gone.string() + "  — " + kGone + "\n"
                          "  10 B  " + unusable.string() + "  — " + kNothing + "\n"
                          "\nnothing was deleted. Re-run with --prune to remove them.\n");
    EXPECT_EQ(listed.err, "");
    EXPECT_TRUE(stdfs::exists(gone));
    EXPECT_TRUE(stdfs::exists(unusable));

    auto json = run_tarn("--json gc", base);
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::ordered_json::parse(json.out);
    // In JSON, the unusable entry has an empty "project" because no root could be read. Without
    // --prune, "removed" stays empty and "freed" is "0 B".
    EXPECT_EQ(doc.dump(), nlohmann::ordered_json({{"scanned", 4},
                                                  {"removable",
                                                   {{{"key", "gone-0123456789ab"},
                                                     {"path", gone.string()},
                                                     {"project", (base / "deleted").string()},
                                                     {"size", gone_size},
                                                     {"reason", kGone}},
                                                    {{"key", "unusable-0123456789ab"},
                                                     {"path", unusable.string()},
                                                     {"project", ""},
                                                     {"size", "10 B"},
                                                     {"reason", kNothing}}}},
                                                  {"removed", nlohmann::ordered_json::array()},
                                                  {"freed", "0 B"},
                                                  {"pruned", false}})
                              .dump());

    auto pruned = run_tarn("gc --prune", base);
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    // Only the final line is compared: rfind starts just before the trailing newline, to find the
    // start of that last line. The freed total is the gone directory plus the 10 bytes of the
    // unusable one.
    EXPECT_EQ(pruned.out.substr(pruned.out.rfind('\n', pruned.out.size() - 2) + 1),
              "removed 2 item(s), freed " + util::human_bytes(gone_bytes + 10) + "\n");
    EXPECT_FALSE(stdfs::exists(gone));
    EXPECT_FALSE(stdfs::exists(unusable));
    EXPECT_TRUE(stdfs::exists(live / "state.json"));
    EXPECT_TRUE(stdfs::exists(env_only / "venv" / "pyvenv.cfg"));
    EXPECT_TRUE(stdfs::exists(base / "live"));  // a link is not followed, nor deleted
    EXPECT_TRUE(stdfs::is_symlink(projects / "link-0123456789ab"));

    // After pruning, only the live and venv-only directories remain to be scanned.
    auto again = run_tarn("gc", base);
    EXPECT_EQ(again.out, "scanned 2 project state directories\nnothing to remove\n");
}

// The count line uses "directories" for zero and "directory" for exactly one.
TEST_F(Gc, CountsOneAndNone) {
    EXPECT_EQ(run_tarn("gc", base).out, "scanned 0 project state directories\nnothing to remove\n");
    stdfs::create_directories(base / "live");
    recorded("live-0123456789ab", base / "live");
    EXPECT_EQ(run_tarn("gc", base).out, "scanned 1 project state directory\nnothing to remove\n");
}

// "trust" creates the project's state directory. The 1536-byte wheel then shows as 1.5 KiB in the
// project's wheel cache.
TEST_F(Gc, CacheIsListedAndThenPrunedWithoutAnEntry) {
    const auto root = base / "proj";
    write_file(root / "pyproject.toml", "[project]\nname = \"proj\"\n");
    ASSERT_EQ(run_tarn("trust", root).status, 0);  // records the project's state
    const auto project = *Project::at(root);
    const auto cache = project.state_dir / "cache";
    write_file(cache / "wheels" / "a.whl", std::string(1536, 'w'));

    auto listed = run_tarn("gc --cache", root);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "scanned 1 project state directory\n"
                          "  1.5 KiB  " + cache.string() + "  — this project's wheel cache (--cache)\n"
                          "\nnothing was deleted. Re-run with --prune to remove them.\n");
    EXPECT_TRUE(stdfs::exists(cache / "wheels" / "a.whl"));

    auto pruned = run_tarn("--json gc --cache --prune", root);
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    auto doc = nlohmann::json::parse(pruned.out);
    // With --prune, the cache appears only in "removed", not in "removable". The project's
    // state.json survives.
    EXPECT_EQ(doc["removable"], nlohmann::json::array());
    EXPECT_EQ(doc["removed"], nlohmann::json::array({cache.string()}));
    EXPECT_EQ(doc["freed"], "1.5 KiB");
    EXPECT_EQ(doc["pruned"], true);
    EXPECT_FALSE(stdfs::exists(cache / "wheels"));
    EXPECT_TRUE(stdfs::exists(project.state_dir / "state.json"));

    // A second prune still reports one item removed, but with 0 B freed, since the wheels are
    // already gone.
    auto prose = run_tarn("gc --cache --prune", root);
    EXPECT_EQ(prose.out, "scanned 1 project state directory\nremoved 1 item(s), freed 0 B\n");
}

}  // namespace
}  // namespace tarn
