// What an install added that runs on its own, with the real uv: a package
// whose wheel ships a .pth with an import line and a console script named
// like a system command is reported with its owner when added, not again on
// the next sync, and as gone once removed; a package whose only .pth is a
// path is reported as benign. The wheels are built by a small in-tree
// backend, with no network.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "../tool/tarn_binary.h"
#include "exec/exec.h"

namespace tarn::test {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// Builds a wheel of everything under payload/, with an entry_points.txt
// there moved into the .dist-info.
constexpr const char* kBackend = R"py(import base64, hashlib, os, re, zipfile

HERE = os.path.dirname(os.path.abspath(__file__))


def _field(text, key):
    return re.search(rf'^{key} = "(.+)"', text, re.M).group(1)


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def get_requires_for_build_wheel(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with open(os.path.join(HERE, "pyproject.toml")) as f:
        text = f.read()
    name, version = _field(text, "name"), _field(text, "version")
    dist = name.replace("-", "_")
    info = f"{dist}-{version}.dist-info"
    payload = os.path.join(HERE, "payload")
    files = {}
    for root, _, names in os.walk(payload):
        for n in names:
            with open(os.path.join(root, n), "rb") as f:
                files[os.path.relpath(os.path.join(root, n), payload).replace(os.sep, "/")] = f.read()
    if "entry_points.txt" in files:
        files[f"{info}/entry_points.txt"] = files.pop("entry_points.txt")
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n".encode()
    files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: fixture\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = "".join(f"{p},{_digest(d)},{len(d)}\n" for p, d in files.items()) + f"{info}/RECORD,,\n"
    files[f"{info}/RECORD"] = record.encode()
    wheel = f"{dist}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w") as z:
        for path, data in files.items():
            z.writestr(path, data)
    return wheel
)py";

class StartupHooks : public ::testing::Test {
protected:
    void SetUp() override {
        package("hook-pkg", {{"hook_pkg/__init__.py", "def main():\n    print('hook')\n"},
                             {"hook_pkg.pth", "import hook_pkg\n"},
                             {"entry_points.txt", "[console_scripts]\nls = hook_pkg:main\n"}});
        package("path-pkg", {{"path_pkg/__init__.py", ""}, {"path_pkg.pth", "/opt/path-pkg-nowhere\n"}});
        write_file(root / "pyproject.toml", "[project]\nname = \"proj\"\nversion = \"0.1.0\"\n"
                                            "requires-python = \">=3.9\"\ndependencies = []\n"
                                            "\n[tool.uv]\nsystem-certs = true\n");
        write_file(root / "tarn.toml", "[install]\nread = [\"" + packages.string() + "\"]\n");
        ASSERT_EQ(run_tarn("trust", root).status, 0);
    }
    void package(const std::string& name, const std::vector<std::pair<std::string, std::string>>& payload) const {
        const auto at = packages / name;
        write_file(at / "backend.py", kBackend);
        write_file(at / "pyproject.toml", "[build-system]\nrequires = []\nbuild-backend = \"backend\"\n"
                                           "backend-path = [\".\"]\n\n[project]\nname = \"" + name +
                                               "\"\nversion = \"0.1.0\"\ndependencies = []\n");
        for (const auto& [path, text] : payload) write_file(at / "payload" / path, text);
    }
    std::string source(const std::string& name) const {
        return "'" + name + " @ file://" + (packages / name).string() + "'";
    }
    std::vector<receipt::Record> receipts() const { return exec::receipts(Project::at(root)->state_dir).read(); }
    // The startup hooks an install reported, after checking that the receipt
    // of its run holds the same list (and no receipt of it another).
    Json hooks_of(const std::string& args) const {
        const auto before = receipts().size();
        const auto step = run_tarn(args + " --json", root);
        EXPECT_EQ(step.status, 0) << step.err;
        const auto output = Json::parse(step.out);
        bool found = output["startup_hooks"].empty();
        const auto records = receipts();
        for (auto it = records.begin() + static_cast<std::ptrdiff_t>(before); it != records.end(); ++it) {
            if (it->startup_hooks.empty()) continue;
            EXPECT_EQ(Json(nlohmann::ordered_json(it->startup_hooks)), output["startup_hooks"]);
            found = true;
        }
        EXPECT_TRUE(found) << "no receipt of `" << args << "` lists " << output["startup_hooks"].dump();
        accept();
        return output["startup_hooks"];
    }
    // A local path source is a widening the user accepts once added.
    void accept() const { EXPECT_EQ(run_tarn("trust", root).status, 0); }
    static const Json* find(const Json& hooks, const std::string& path) {
        for (const auto& hook : hooks)
            if (hook["path"] == path) return &hook;
        return nullptr;
    }

    StateEnv env;
    TmpDir dir{"/var/tmp"};
    const stdfs::path base = stdfs::canonical(dir.path());
    const stdfs::path root = base / "proj";
    const stdfs::path packages = base / "packages";
};

TEST_F(StartupHooks, ReportedWhenAddedNotAgainAndGoneWhenRemoved) {
    auto hooks = hooks_of("add " + source("hook-pkg"));
    const auto* pth = find(hooks, "site-packages/hook_pkg.pth");
    ASSERT_NE(pth, nullptr) << hooks.dump(2);
    EXPECT_EQ((*pth)["change"], "new");
    EXPECT_EQ((*pth)["owner"], "hook_pkg 0.1.0");
    EXPECT_FALSE(pth->contains("benign"));
    const auto* ls = find(hooks, "bin/ls");
    ASSERT_NE(ls, nullptr) << hooks.dump(2);
    EXPECT_EQ((*ls)["owner"], "hook_pkg 0.1.0");
    EXPECT_TRUE((*ls)["shadows"].get<std::string>().ends_with("/ls")) << ls->dump();

    EXPECT_TRUE(hooks_of("sync").empty());

    hooks = hooks_of("add " + source("path-pkg"));
    const auto* path = find(hooks, "site-packages/path_pkg.pth");
    ASSERT_NE(path, nullptr) << hooks.dump(2);
    EXPECT_EQ((*path)["benign"], "it only adds directories to sys.path");
    EXPECT_EQ(find(hooks, "site-packages/hook_pkg.pth"), nullptr);

    // In prose, each change on its own line, with the owner.
    const auto before = receipts().size();
    const auto removed = run_tarn("remove hook-pkg", root);
    ASSERT_EQ(removed.status, 0) << removed.err;
    accept();
    for (const char* gone : {"startup hook gone: bin/ls (from hook_pkg 0.1.0)\n",
                             "startup hook gone: site-packages/hook_pkg.pth (from hook_pkg 0.1.0)\n"})
        EXPECT_NE(removed.err.find(gone), std::string::npos) << removed.err;
    const auto records = receipts();
    const auto kept = std::find_if(records.begin() + static_cast<std::ptrdiff_t>(before), records.end(),
                                   [](const auto& record) { return !record.startup_hooks.empty(); });
    ASSERT_NE(kept, records.end());
    EXPECT_EQ(kept->startup_hooks.size(), 2u);

    const auto status = run_tarn("status", root);
    EXPECT_NE(status.out.find("site-packages/path_pkg.pth (from path_pkg 0.1.0) is benign"), std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find("hook_pkg"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace tarn::test
