/*
 * Renders a TarnError for printing. display() picks a message for each variant alternative through
 * a visitor, and hint() supplies the remedy line for the three kinds that have one: NoProject,
 * Refused and UvMissing.
 */
#include "base/error.h"

#include <fmt/format.h>

namespace tarn {

using kvo::display_path;

std::string TarnError::display() const {
    struct Visitor {
        std::string operator()(const NoProject& e) const {
            return fmt::format(
                "no Python project found at or above {}\n  tarn looks for tarn.toml, pyproject.toml, or uv.lock",
                display_path(e.path));
        }
        std::string operator()(const Io& e) const {
            return fmt::format("{}: {}", display_path(e.path), e.source.display());
        }
        std::string operator()(const Config& e) const {
            return fmt::format("{}: {}", display_path(e.path), e.message);
        }
        std::string operator()(const Sandbox& e) const { return e.error.display(); }
        // A refusal puts its reason on an indented second line, below what was refused.
        std::string operator()(const Refused& e) const { return e.what + "\n  " + e.why; }
        std::string operator()(const UvMissing& e) const { return e.message; }
        std::string operator()(const Other& e) const { return e.message; }
    };
    return std::visit(Visitor{}, kind_);
}

std::optional<std::string> TarnError::hint() const {
    if (as<NoProject>()) return "run `tarn init` here, or cd into a project with a pyproject.toml";
    // The stored hint is returned as it is, even when its string is empty.
    if (const auto* r = as<Refused>()) return r->hint;
    if (as<UvMissing>()) return std::string(kUvInstallHint);
    return std::nullopt;
}

}  // namespace tarn
