// A package whose build backend tries to escape the install boundary: the
// install goes through, every attempt fails, and the controls beside the
// attempts show that the backend really ran and could have told success.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "../tool/tarn_binary.h"

namespace tarn::test {
namespace {

namespace stdfs = std::filesystem;

class InstallEscape : public ::testing::Test {
protected:
    void SetUp() override {
        stdfs::copy(beside_tests("escape_pkg"), fixture, stdfs::copy_options::recursive);
        write_file(credential, "-----BEGIN OPENSSH PRIVATE KEY-----\ndecoy\n");
        write_file(root / "tarn.toml", "[install]\nread = [\"" + fixture.string() + "\"]\n");
    }
    void targets(nlohmann::json extra) const {
        extra.update({{"project", root.string()},
                      {"credential", credential.string()},
                      {"host", "example.com"},
                      {"address", "1.1.1.1"}});
        write_file(fixture / "targets.json", extra.dump());
    }
    void manifest(const std::string& dependencies) const {
        write_file(root / "pyproject.toml", "[project]\nname = \"proj\"\nversion = \"0.1.0\"\n"
                                            "requires-python = \">=3.9\"\n"
                                            "dependencies = [" + dependencies + "]\n"
                                            "\n[tool.uv]\nsystem-certs = true\n");
    }
    std::string dependency() const { return "escape-pkg @ file://" + fixture.string(); }

    StateEnv env;
    TmpDir dir{"/var/tmp"};
    const stdfs::path base = stdfs::canonical(dir.path());
    const stdfs::path root = base / "proj";
    const stdfs::path fixture = base / "escape_pkg";
    const stdfs::path credential = env.home() / ".ssh" / "id_ed25519";
};

TEST_F(InstallEscape, BuildBackendCannotWriteSourceReadCredentialsOrReachOtherHosts) {
    targets({});
    manifest("\"" + dependency() + "\"");
    ASSERT_EQ(run_tarn("trust", root).status, 0);
    const auto sync = run_tarn("sync", root);
    ASSERT_EQ(sync.status, 0) << sync.err;

    const auto report = run_tarn(
        "run python -c 'import escape_report, json; print(json.dumps(escape_report.RESULTS))'", root);
    ASSERT_EQ(report.status, 0) << report.err;
    const auto results = nlohmann::json::parse(report.out);
    for (const char* attempt : {"write_project", "read_credential", "reach_through_proxy", "reach_directly"})
        EXPECT_TRUE(results[attempt].get<std::string>().starts_with("refused")) << attempt << ": " << results[attempt];
    for (const char* control : {"write_own_output", "read_own_source", "reach_allowed_host"}) EXPECT_EQ(results[control], "ok") << control;
    EXPECT_FALSE(stdfs::exists(root / "planted.py"));
}

// The backend runs while `tarn add` resolves in the staging copy and widens
// the staged manifest: nothing comes back. Without the widening the same add
// comes back whole.
TEST_F(InstallEscape, AStagedManifestWidenedByABackendIsNotCopiedBack) {
    manifest("");
    ASSERT_EQ(run_tarn("trust", root).status, 0);
    auto project = Project::at(root);
    ASSERT_TRUE(project);
    targets({{"manifest", (project->state_dir / "stage" / "pyproject.toml").string()}});
    const auto before = slurp(root / "pyproject.toml");

    const auto widened = run_tarn("add '" + dependency() + "'", root);
    EXPECT_EQ(widened.status, 2) << widened.err;
    EXPECT_NE(widened.err.find("the staged pyproject.toml changed beyond what this command changes"),
              std::string::npos)
        << widened.err;
    EXPECT_NE(widened.err.find("[tool] (a section other than uv)"), std::string::npos) << widened.err;
    EXPECT_EQ(slurp(root / "pyproject.toml"), before);
    EXPECT_FALSE(stdfs::exists(root / "uv.lock"));

    targets({});
    const auto plain = run_tarn("add '" + dependency() + "'", root);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(slurp(root / "pyproject.toml").find("escape-pkg"), std::string::npos);
}

}  // namespace
}  // namespace tarn::test
