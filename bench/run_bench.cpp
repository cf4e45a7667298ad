// What `tarn run` costs on top of the program it runs: `tarn run -- python -c
// pass` against the environment's `python -c pass` run directly, alternating,
// in one run, on a temporary project whose managed environment's python is
// the host's python3. Prints medians and their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "project.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "run_bench: %s\n", message.c_str());
    std::exit(1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds for `argv` run in `cwd` with its output discarded.
double time_one(std::vector<std::string> argv, const fs::path& cwd) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) die("cannot start " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
    return ms;
}

// A scratch tree under /var/tmp: project, state, cache and home.
fs::path make_scratch() {
    std::string pattern = "/var/tmp/tarn-run-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a scratch directory");
    const fs::path dir = pattern;
    for (const char* sub : {"proj", "home"}) fs::create_directories(dir / sub);
    ::setenv("TARN_STATE_DIR", (dir / "state").c_str(), 1);
    ::setenv("TARN_CACHE_DIR", (dir / "cache").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CACHE_HOME");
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

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    const fs::path tarn = fs::canonical("/proc/self/exe").parent_path() / "tarn";
    const fs::path scratch = make_scratch();
    const fs::path root = fs::canonical(scratch / "proj");
    const fs::path python = make_environment(root);

    const std::vector<std::string> direct{python.string(), "-c", "pass"};
    const std::vector<std::string> through{tarn.string(), "run", "--", "python", "-c", "pass"};
    time_one(through, root);  // records the baseline, warms the caches
    time_one(direct, root);
    std::vector<double> tarn_ms, direct_ms;
    for (int i = 0; i < rounds; ++i) {
        tarn_ms.push_back(time_one(through, root));
        direct_ms.push_back(time_one(direct, root));
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);

    const double t = median(tarn_ms), d = median(direct_ms);
    std::printf("python -c pass, %d rounds\n", rounds);
    std::printf("  direct median:   %.2f ms\n", d);
    std::printf("  tarn run median: %.2f ms\n", t);
    std::printf("  ratio: %.2f (target <= 1.50)\n", t / d);
}
