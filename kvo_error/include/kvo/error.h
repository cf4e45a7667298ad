// KvoError: the sandbox library's failure value. Failures travel as values
// (tl::expected), never as exceptions, so every refusal reaches the caller
// whole and is printed once by the tool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

namespace kvo {

// An operating-system error: either an errno value, shown as the system's
// description plus " (os error N)", or a message of its own.
class SysError {
public:
    static SysError from_errno(int code) { return SysError(code, {}); }
    static SysError from_message(std::string message) { return SysError(0, std::move(message)); }
    // The current errno.
    static SysError last();

    int code() const { return code_; }
    std::string display() const;

private:
    SysError(int code, std::string message) : code_(code), message_(std::move(message)) {}
    int code_;
    std::string message_;
};

// Text of a path (or any bytes) with invalid UTF-8 replaced by U+FFFD, so a
// hostile file name can never produce output that is not valid UTF-8.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
inline std::string display_path(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

class KvoError {
public:
    struct Metadata { std::string message; };
    struct Io { SysError source; };
    struct IoAt { std::filesystem::path path; SysError source; };
    struct Internal { std::string message; };
    using Kind = std::variant<Metadata, Io, IoAt, Internal>;

    KvoError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: implicit on purpose
    template <class Alt>
        requires std::is_constructible_v<Kind, Alt&&>
    KvoError(Alt&& alt) : kind_(std::forward<Alt>(alt)) {}  // NOLINT

    static KvoError metadata(std::string message) { return Metadata{std::move(message)}; }
    static KvoError io(SysError source) { return Io{std::move(source)}; }
    static KvoError with_path(SysError source, const std::filesystem::path& path) {
        return IoAt{path, std::move(source)};
    }
    static KvoError internal(std::string message) { return Internal{std::move(message)}; }

    const Kind& kind() const { return kind_; }
    std::string display() const;

private:
    Kind kind_;
};

template <class T>
using KvoResult = tl::expected<T, KvoError>;

}  // namespace kvo
