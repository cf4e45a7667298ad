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

TEST(InstallEscape, BuildBackendCannotWriteSourceReadCredentialsOrReachOtherHosts) {
    StateEnv env;
    TmpDir dir("/var/tmp");
    const auto base = stdfs::canonical(dir.path());
    const auto root = base / "proj";
    const auto fixture = base / "escape_pkg";
    const auto credential = env.home() / ".ssh" / "id_ed25519";
    stdfs::copy(beside_tests("escape_pkg"), fixture, stdfs::copy_options::recursive);
    write_file(credential, "-----BEGIN OPENSSH PRIVATE KEY-----\ndecoy\n");
    write_file(fixture / "targets.json", nlohmann::json{{"project", root.string()},
                                                        {"credential", credential.string()},
                                                        {"host", "example.com"},
                                                        {"address", "1.1.1.1"}}
                                             .dump());
    write_file(root / "pyproject.toml", "[project]\nname = \"proj\"\nversion = \"0.1.0\"\n"
                                        "requires-python = \">=3.9\"\n"
                                        "dependencies = [\"escape-pkg @ file://" + fixture.string() + "\"]\n"
                                        "\n[tool.uv]\nsystem-certs = true\n");
    write_file(root / "tarn.toml", "[install]\nread = [\"" + fixture.string() + "\"]\n");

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

}  // namespace
}  // namespace tarn::test
