// What `tarn sync` costs on top of `uv sync`: both on the same small project
// (one pure-Python dependency), alternating, in one run, with the lock current
// and the caches warm, so every timed run only verifies the environment. uv
// syncs a copy of the project with a cache of its own, so its .venv does not
// meet tarn's link. Prints medians and their ratio.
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
    "dependencies = [\"six\"]\n"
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
    std::vector<double> tarn_ms, direct_ms;
    for (int i = 0; i < rounds; ++i) {
        tarn_ms.push_back(bench::time_one(through, tarn_root, tarn_log));
        direct_ms.push_back(bench::time_one(direct, uv_root, uv_log));
    }
    if (read_text(tarn_root / "uv.lock") != read_text(uv_root / "uv.lock"))
        die("the two lock files differ; both sides must sync the same lock (see " + scratch.string() + ")");
    std::error_code ec;
    fs::remove_all(scratch, ec);

    const double t = bench::median(tarn_ms), d = bench::median(direct_ms);
    std::printf("sync of a current lock with a warm cache (%s), %d rounds\n", uv.version.c_str(), rounds);
    std::printf("  uv sync median:   %.2f ms\n", d);
    std::printf("  tarn sync median: %.2f ms\n", t);
    std::printf("  ratio: %.2f (target <= 1.30)\n", t / d);
}
