// What the launcher needs besides the profile: macOS has no bind mounts, so
// private paths become symlinks, HOME state becomes environment redirects,
// and what cannot be mapped becomes a note for the user.
#include <fmt/format.h>

#include "kvo/seatbelt/profile.h"
#include "seatbelt/paths.h"

namespace kvo::seatbelt {

namespace fs = std::filesystem;

namespace {

// The variable through which each tool finds its relocated state.
std::optional<std::string_view> redirect_variable(const fs::path& real) {
    if (is_real_tmp(real)) return "TMPDIR";
    const auto name = final_name(real);
    if (!name) return std::nullopt;
    if (*name == ".claude") return "CLAUDE_CONFIG_DIR";
    if (*name == ".codex") return "CODEX_HOME";
    return std::nullopt;
}

// Its content travels inside the .claude redirect.
bool is_claude_json(const fs::path& real) { return final_name(real) == fs::path(".claude.json"); }

void map_home_state(SeatbeltPlan& out, const HomeBind& bind) {
    const std::string copy = display_path(bind.copy);
    if (const auto variable = redirect_variable(bind.real)) {
        out.env.emplace_back(*variable, copy);
        return;
    }
    if (is_claude_json(bind.real)) return;
    out.notes.push_back(fmt::format("HOME state '{}' has no macOS redirect (no bind mounts); the per-env copy at {} "
                                    "is granted and the real path is denied, but the program will not find it there",
                                    display_path(bind.real), copy));
}

void note_moved_cache(SeatbeltPlan& out, const RoBind& bind) {
    if (same_components(bind.host, bind.in_box)) return;
    out.notes.push_back(fmt::format("read-only cache is offered at its host path {} rather than {} (macOS cannot bind "
                                    "mount); set the tool's cache dir if it must appear at the conventional path",
                                    display_path(bind.host), display_path(bind.in_box)));
}

}  // namespace

SeatbeltPlan plan(const ResolvedPolicy& policy, const fs::path& root, const SeatbeltOptions& options) {
    SeatbeltPlan out;
    for (const auto& bind : policy.private_binds) out.links.emplace_back(root / bind.relative, bind.backing);
    for (const auto& bind : policy.home_binds) map_home_state(out, bind);
    for (const auto& bind : policy.cache_binds) note_moved_cache(out, bind);
    out.profile = build_profile(policy, root, options);
    out.root = root;
    return out;
}

}  // namespace kvo::seatbelt
