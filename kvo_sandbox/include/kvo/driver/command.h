// A child command prepared before it is started. Everything a child needs is
// decided here, in the parent, so that between fork and exec only
// async-signal-safe calls remain (setsid, setrlimit, dup2, chdir, execve).
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvo {

struct Command {
    std::filesystem::path program;  // absolute, or looked up in the PATH of `env`
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;   // the whole environment, "NAME=VALUE"
    std::optional<std::filesystem::path> cwd;
    // A new session, so the child leads its own process group (deadline
    // kills reach its descendants) and has no controlling terminal.
    bool new_session = false;
    // (resource, soft = hard limit), applied in the child before exec.
    std::vector<std::pair<int, rlim_t>> rlimits;
    // (descriptor in the parent, number in the child); every other
    // descriptor is closed on exec.
    std::vector<std::pair<int, int>> pass_fds;
};

}  // namespace kvo
