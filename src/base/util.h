// base/: what every part of the tool shares: the error value, guarded file
// access, the TOML and JSON readers, text utilities.
//
// Small text and file utilities shared by the renderers, and the terminal
// progress spinner.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tarn::util {

// One line that is safe to print on a terminal: escape sequences, control
// characters and bidirectional overrides (which can disguise what a line
// says) are dropped. Invalid UTF-8 comes out as U+FFFD.
std::string sanitize(std::string_view text);
// The same, line by line.
std::string sanitize_multiline(std::string_view text);
// At most the last `n` bytes, cut at a character boundary and marked "…".
std::string tail(std::string_view text, size_t n);
std::string human_bytes(uint64_t n);
// Total bytes of regular files below `path`; never fails (0 when unreadable).
uint64_t dir_size(const std::filesystem::path& path);
// Lower-case hex SHA-256, absent on any failure (symlink, non-regular, too large).
std::optional<std::string> sha256_file(const std::filesystem::path& path);
std::string expand_tilde(std::string_view text);

// A spinner on standard error while a long step runs. Dropping it stops the
// thread and clears the line, so the owner may print right after.
class Progress {
public:
    static Progress start(std::string message) { return Progress(std::move(message)); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

private:
    explicit Progress(std::string message);
    std::atomic<bool> stop_{false};
    std::thread spinner_;
};

}  // namespace tarn::util
