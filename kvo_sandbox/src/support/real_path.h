// The path a name resolves to, asked of the kernel: open it without reading
// (O_PATH follows every link) and read back the descriptor's path. Three
// system calls, where resolving component by component costs two per
// component, and it answers for the same moment as the open.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "kvo/unique_fd.h"

namespace kvo {

// nullopt when the path does not resolve (missing, a dangling link, no
// search permission) or /proc is not there to ask.
inline std::optional<std::string> real_path(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return std::nullopt;
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    std::string out(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= out.size() || out[0] != '/') return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace kvo
