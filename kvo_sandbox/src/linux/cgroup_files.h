// Reading and writing the small text files of cgroupfs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/unique_fd.h"

namespace kvo::cgroup {

// The whole file, up to 64 KiB; nothing when it cannot be read.
inline std::optional<std::string> read_small(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    if (n < 0) return std::nullopt;
    return text;
}

// One write of the whole text, as cgroupfs wants it; errno is kept.
inline bool write_small(const std::filesystem::path& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

inline std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The value of "key N" in a flat keyed file (memory.events, pids.events,
// memory.oom_control).
inline std::uint64_t keyed_value(const std::optional<std::string>& text, std::string_view key) {
    if (!text) return 0;
    for (auto line : split(*text, '\n')) {
        auto words = split(line, ' ');
        if (words.size() == 2 && words[0] == key) return std::strtoull(std::string(words[1]).c_str(), nullptr, 10);
    }
    return 0;
}

}  // namespace kvo::cgroup
