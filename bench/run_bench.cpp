// What `tarn run` costs on top of the program it runs: `tarn run -- python -c
// pass` against the environment's `python -c pass` run directly and, when
// bubblewrap is installed (`apt-get install bubblewrap`; only this benchmark
// uses it), against the same python in a bare bwrap sandbox with every
// namespace unshared. Alternating, in one run, on a temporary project whose
// managed environment's python is the host's python3. Prints medians and
// their ratios.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "project/project.h"

namespace {

namespace fs = std::filesystem;
using bench::die;

// The scratch tree with a project in "proj".
fs::path make_scratch() {
    const fs::path dir = bench::make_scratch("tarn-run-bench");
    fs::create_directories(dir / "proj");
    std::ofstream(dir / "proj" / "pyproject.toml") << "[project]\nname = \"bench\"\nversion = \"0.1\"\n";
    return dir;
}

// The managed environment tarn looks for: pyvenv.cfg and bin/python.
fs::path make_environment(const fs::path& root) {
    auto project = tarn::Project::at(root);
    if (!project) die(project.error().display());
    if (auto made = project->ensure_dirs(); !made) die(made.error().display());
    const auto bin = project->venv_dir() / "bin";
    fs::create_directories(bin);
    std::ofstream(project->venv_dir() / "pyvenv.cfg") << "home = /usr/bin\n";
    fs::create_symlink("/usr/bin/python3", bin / "python");
    return bin / "python";
}

// bwrap where Debian and local installs put it, or nothing.
std::optional<fs::path> find_bwrap() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((fs::path(dir) / "bwrap").c_str(), X_OK) == 0) return fs::path(dir) / "bwrap";
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const fs::path tarn = fs::canonical("/proc/self/exe").parent_path() / "tarn";
    const fs::path scratch = make_scratch();
    const fs::path root = fs::canonical(scratch / "proj");
    const fs::path python = make_environment(root);

    const std::vector<std::string> direct{python.string(), "-c", "pass"};
    const std::vector<std::string> through{tarn.string(), "run", "--", "python", "-c", "pass"};
    const auto bwrap = find_bwrap();
    std::vector<std::string> bare;
    if (bwrap)
        bare = {bwrap->string(), "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev",
                "--proc", "/proc", "--new-session", python.string(), "-c", "pass"};
    bench::time_one(through, root);  // records the baseline, warms the caches
    bench::time_one(direct, root);
    std::vector<double> tarn_ms, direct_ms, bwrap_ms;
    for (int i = 0; i < rounds; ++i) {
        tarn_ms.push_back(bench::time_one(through, root));
        direct_ms.push_back(bench::time_one(direct, root));
        if (bwrap) bwrap_ms.push_back(bench::time_one(bare, root));
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);

    const double t = bench::median(tarn_ms), d = bench::median(direct_ms);
    std::printf("python -c pass, %d rounds\n", rounds);
    std::printf("  direct median:   %.2f ms\n", d);
    std::printf("  tarn run median: %.2f ms\n", t);
    std::printf("  ratio: %.2f (target <= 1.35)\n", t / d);
    if (!bwrap) {
        std::printf("  bwrap: not installed, no comparison\n");
        return 0;
    }
    const double b = bench::median(bwrap_ms);
    std::printf("  bwrap median:    %.2f ms\n", b);
    std::printf("  tarn/bwrap: %.2f (target <= 1.00)\n", t / b);
}
