// What the benchmarks share: timing a command, the median of the timings, and
// a scratch tree that keeps tarn's state, cache and home away from the user's.
#pragma once

#include <err.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

inline const fs::path kDiscard = "/dev/null";

// Prints "{program}: {message}" and exits with status 1.
[[noreturn]] inline void die(const std::string& message) { ::errx(1, "%s", message.c_str()); }

inline double median(std::vector<double> v) {
    if (v.empty()) die("no rounds were timed");
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Milliseconds for `argv` run in `cwd`, its standard output and error written
// to `output` (discarded by default). Dies when it cannot start or fails.
inline double time_one(std::vector<std::string> argv, const fs::path& cwd, const fs::path& output = kDiscard) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) die("cannot start " + argv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ms;
    if (output == kDiscard) die(argv[0] + " failed");
    die(argv[0] + " failed; its output is in " + output.string());
}

// A scratch directory /var/tmp/{name}-XXXXXX with a "home" inside; tarn's
// state and cache go under it too, so a run never touches the user's.
inline fs::path make_scratch(const std::string& name) {
    std::string pattern = "/var/tmp/" + name + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a scratch directory");
    const fs::path dir = pattern;
    fs::create_directories(dir / "home");
    ::setenv("TARN_STATE_DIR", (dir / "state").c_str(), 1);
    ::setenv("TARN_CACHE_DIR", (dir / "cache").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    return dir;
}

}  // namespace bench
