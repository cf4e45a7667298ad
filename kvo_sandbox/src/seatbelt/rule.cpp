// SBPL rule text: quoting, "~" expansion and the firmlink aliases.
#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "support/ascii_text.h"
#include "kvo/seatbelt/profile.h"

namespace kvo::seatbelt {

namespace fs = std::filesystem;

namespace {

// The directories macOS firmlinks into /private: a path is reachable under
// both spellings, so every grant and deny must name both.
constexpr std::array<std::string_view, 3> kFirmlinked{"/tmp", "/var", "/etc"};
constexpr std::string_view kPrivate = "/private";

bool is_at_or_below(std::string_view path, std::string_view dir) {
    return path == dir || ascii_text::is_below(path, dir);
}

void add_spellings(std::set<std::string>& out, const std::string& path) {
    out.insert(path);
    for (const auto dir : kFirmlinked)
        if (is_at_or_below(path, dir)) out.insert(std::string(kPrivate) + path);
    if (!path.starts_with(kPrivate)) return;
    const std::string_view rest = std::string_view(path).substr(kPrivate.size());
    for (const auto dir : kFirmlinked)
        if (is_at_or_below(rest, dir)) out.insert(std::string(rest));
}

}  // namespace

std::string sbpl_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::optional<std::string> expand_home(std::string_view path, const std::optional<fs::path>& home) {
    if (path.starts_with('$')) return std::nullopt;
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    if (!home) return std::nullopt;
    if (path == "~") return display_path(*home);
    // "~//x" is still below home: a rest that joined as an absolute path
    // would silently turn a home grant into a grant elsewhere.
    std::string_view rest = path.substr(2);
    rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
    return display_path(*home / rest);
}

std::optional<std::string> rule(std::string_view action, std::string_view kind,
                                const std::vector<std::string>& paths) {
    std::set<std::string> members;
    for (const auto& path : paths) add_spellings(members, path);
    if (members.empty()) return std::nullopt;
    std::string out = fmt::format("({}", action);
    for (const auto& member : members) out += fmt::format("\n  ({} \"{}\")", kind, sbpl_escape(member));
    out += "\n)";
    return out;
}

}  // namespace kvo::seatbelt
