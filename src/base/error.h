// TarnError: the tool's failure value. Every handler returns its result or a
// TarnError; only main prints it, once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "kvo/error.h"

namespace tarn {

using kvo::SysError;

class TarnError {
public:
    struct NoProject { std::filesystem::path path; };
    struct Io { std::filesystem::path path; SysError source; };
    struct Config { std::filesystem::path path; std::string message; };
    struct Sandbox { kvo::KvoError error; };
    struct Refused { std::string what, why, hint; };
    struct UvMissing { std::string message; };
    struct Other { std::string message; };
    using Kind = std::variant<NoProject, Io, Config, Sandbox, Refused, UvMissing, Other>;

    TarnError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT: implicit on purpose
    template <class Alt>
        requires std::is_constructible_v<Kind, Alt&&>
    TarnError(Alt&& alt) : kind_(std::forward<Alt>(alt)) {}  // NOLINT
    // A sandbox library failure travels up whole.
    TarnError(kvo::KvoError error) : kind_(Sandbox{std::move(error)}) {}  // NOLINT

    static TarnError io(const std::filesystem::path& path, SysError source) {
        return Io{path, std::move(source)};
    }
    static TarnError config(const std::filesystem::path& path, std::string message) {
        return Config{path, std::move(message)};
    }
    static TarnError refused(std::string what, std::string why, std::string hint) {
        return Refused{std::move(what), std::move(why), std::move(hint)};
    }
    static TarnError other(std::string message) { return Other{std::move(message)}; }

    const Kind& kind() const { return kind_; }
    template <class T>
    const T* as() const { return std::get_if<T>(&kind_); }

    std::string display() const;
    // The remedy printed after the message, when this kind of failure has one.
    std::optional<std::string> hint() const;

private:
    Kind kind_;
};

template <class T>
using Result = tl::expected<T, TarnError>;
using Status = tl::expected<void, TarnError>;

inline tl::unexpected<TarnError> fail(TarnError e) { return tl::unexpected(std::move(e)); }

// The official installer, fetched over HTTPS and piped to sh.
inline constexpr const char* kUvInstallHint =
    "install uv: curl -LsSf https://astral.sh/uv/install.sh | sh";

}  // namespace tarn
