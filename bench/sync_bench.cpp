// What `tarn sync` costs on top of `uv sync`: both on the same small project
// (three pure-Python dependencies), alternating, in one run, with the lock
// current and the caches warm. Two rows: a sync that only verifies the
// environment against plain `uv sync`, and a fresh environment against
// `uv sync --compile-bytecode` (tarn compiles the bytecode the run phase
// cannot write). uv syncs a copy of the project with a cache of its own, so
// its .venv does not meet tarn's link. Prints medians and their ratios.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "uv/uv.h"

namespace {

namespace fs = std::filesystem;
using bench::die;

// The network may inspect TLS with a CA that only the system store holds.
constexpr const char* kPyproject =
    "[project]\n"
    "name = \"bench\"\n"
    "version = \"0.1.0\"\n"
    "requires-python = \">=3.9\"\n"
    "dependencies = [\"six\", \"idna\", \"certifi\"]\n"
    "\n"
    "[tool.uv]\n"
    "system-certs = true\n";

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Uv {
    fs::path path;
    std::string version;
};

// The uv tarn would drive, checked by asking it for its version.
Uv find_uv() {
    auto uv = tarn::uv::find_for(nullptr);
    if (!uv) die(uv.error().display());
    auto version = tarn::uv::version(*uv);
    if (!version) die(uv->string() + " --version failed");
    return {*uv, *version};
}

struct Row {
    std::vector<double> tarn_ms, uv_ms;
    void print(const char* what, const char* uv_line, double target) const {
        const double t = bench::median(tarn_ms), d = bench::median(uv_ms);
        std::printf("%s\n", what);
        std::printf("  %-28s %.2f ms\n", (std::string(uv_line) + " median:").c_str(), d);
        std::printf("  %-28s %.2f ms\n", "tarn sync median:", t);
        std::printf("  ratio: %.2f (target <= %.2f)\n", t / d, target);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const fs::path tarn = fs::canonical("/proc/self/exe").parent_path() / "tarn";
    const fs::path scratch = fs::canonical(bench::make_scratch("tarn-sync-bench"));
    const Uv uv = find_uv();
    const fs::path tarn_root = scratch / "tarn-proj", uv_root = scratch / "uv-proj";
    for (const auto& root : {tarn_root, uv_root}) fs::create_directories(root);
    std::ofstream(tarn_root / "pyproject.toml") << kPyproject;

    const std::vector<std::string> through{tarn.string(), "sync"};
    const std::vector<std::string> direct{uv.path.string(), "sync", "--cache-dir", (scratch / "uv-cache").string()};
    const fs::path tarn_log = scratch / "tarn.log", uv_log = scratch / "uv.log";
    // tarn's first sync writes uv.lock and builds the environment; uv's copy
    // then starts from that same lock.
    bench::time_one(through, tarn_root, tarn_log);
    for (const char* name : {"pyproject.toml", "uv.lock"}) fs::copy_file(tarn_root / name, uv_root / name);
    bench::time_one(direct, uv_root, uv_log);
    Row noop, fresh;
    for (int i = 0; i < rounds; ++i) {
        noop.tarn_ms.push_back(bench::time_one(through, tarn_root, tarn_log));
        noop.uv_ms.push_back(bench::time_one(direct, uv_root, uv_log));
    }
    auto compiling = direct;
    compiling.emplace_back("--compile-bytecode");
    const fs::path tarn_env = tarn_root / ".venv", uv_env = uv_root / ".venv";
    for (int i = 0; i < rounds; ++i) {
        // tarn's .venv is a link to its environment in tarn's state.
        fs::remove_all(fs::canonical(tarn_env));
        fs::remove_all(uv_env);
        fresh.tarn_ms.push_back(bench::time_one(through, tarn_root, tarn_log));
        fresh.uv_ms.push_back(bench::time_one(compiling, uv_root, uv_log));
    }
    if (read_text(tarn_root / "uv.lock") != read_text(uv_root / "uv.lock"))
        die("the two lock files differ; both sides must sync the same lock (see " + scratch.string() + ")");
    std::error_code ec;
    fs::remove_all(scratch, ec);

    std::printf("%s, warm caches, %d rounds each\n", uv.version.c_str(), rounds);
    noop.print("sync of a current environment", "uv sync", 2.5);
    fresh.print("a fresh environment", "uv sync --compile-bytecode", 1.1);
}
