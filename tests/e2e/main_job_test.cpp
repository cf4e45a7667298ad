// The whole main job against the real uv and the real package index, under
// the supervised tier: a project is created, a package is added, resolved
// and installed under the install boundary and imported under the run
// boundary, then removed again.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "../tool/tarn_binary.h"
#include "base/util.h"

namespace tarn::test {
namespace {

namespace stdfs = std::filesystem;

// The package index here is reached through a TLS-inspecting network whose
// authority is in the system trust store, which uv must be told to trust.
constexpr const char* kSystemCerts = "\n[tool.uv]\nsystem-certs = true\n";

nlohmann::json state_of(const stdfs::path& root) {
    return nlohmann::json::parse(slurp(Project::at(root)->state_dir / "state.json"));
}

std::set<std::string> entries(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

TEST(MainJob, InitAddSyncRunRemoveLockUv) {
    StateEnv env;
    TmpDir dir("/var/tmp");
    const auto root = stdfs::canonical(dir.path()) / "my app.beta";
    stdfs::create_directories(root);

    auto step = run_tarn("init", root);
    ASSERT_EQ(step.status, 0) << step.err;
    EXPECT_NE(slurp(root / "pyproject.toml").find("name = \"my-app.beta\"\n"), std::string::npos);
    write_file(root / "pyproject.toml", slurp(root / "pyproject.toml") + kSystemCerts);
    ASSERT_EQ(run_tarn("trust", root).status, 0);

    // Resolved in the staging copy: only the manifest and the lock come back.
    step = run_tarn("add six --json", root);
    ASSERT_EQ(step.status, 0) << step.err;
    EXPECT_EQ(nlohmann::json::parse(step.out)["tier"], "supervised");
    EXPECT_NE(slurp(Project::at(root)->state_dir / "stage" / "pyproject.toml").find("six"), std::string::npos);
    EXPECT_NE(slurp(root / "pyproject.toml").find("six"), std::string::npos);
    EXPECT_EQ(entries(root), (std::set<std::string>{".venv", "pyproject.toml", "uv.lock"}));

    step = run_tarn("sync", root);
    ASSERT_EQ(step.status, 0) << step.err;
    const auto state = state_of(root);
    EXPECT_EQ(state["provenance"], "sandboxed");
    EXPECT_EQ(state["lock_hash"], *util::sha256_file(root / "uv.lock"));
    EXPECT_EQ(state["install_digest"].get<std::string>().size(), 64u);

    EXPECT_EQ(run_tarn("run python -c 'import six'", root).status, 0);
    EXPECT_NE(run_tarn("run python -c 'import not_installed_anywhere'", root).status, 0);

    step = run_tarn("remove six", root);
    ASSERT_EQ(step.status, 0) << step.err;
    EXPECT_EQ(slurp(root / "pyproject.toml").find("six"), std::string::npos);
    EXPECT_NE(run_tarn("run python -c 'import six'", root).status, 0);

    step = run_tarn("lock --check", root);
    EXPECT_EQ(step.status, 0) << step.err;

    const auto before = slurp(Project::at(root)->state_dir / "state.json");
    step = run_tarn("uv pip list", root);
    EXPECT_EQ(step.status, 0) << step.err;
    EXPECT_EQ(slurp(Project::at(root)->state_dir / "state.json"), before);
}

}  // namespace
}  // namespace tarn::test
