// Where tarn keeps state and caches, and the refusal to keep them anywhere
// confined code could write.
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "project/project.h"

namespace tarn {

namespace {

std::optional<stdfs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return stdfs::path(value);
}

// The override variable, else the XDG directory when absolute, else the
// default under $HOME.
Result<stdfs::path> root_from_env(const char* override_name, const char* xdg_name, const char* home_relative) {
    // The override is refused when relative, while a relative XDG value is passed over, so
    // XDG_STATE_HOME=state falls through to $HOME/.local/state/tarn.
    if (auto value = env_path(override_name)) return absolute_root(override_name, *value);
    if (auto xdg = env_path(xdg_name); xdg && xdg->is_absolute()) return *xdg / "tarn";
    if (auto home = env_path("HOME")) return *home / home_relative;
    return fail(TarnError::other("$HOME is not set, so tarn cannot locate its state directory"));
}

}  // namespace

Result<stdfs::path> state_root() { return root_from_env("TARN_STATE_DIR", "XDG_STATE_HOME", ".local/state/tarn"); }

Result<stdfs::path> cache_root() { return root_from_env("TARN_CACHE_DIR", "XDG_CACHE_HOME", ".cache/tarn"); }

Result<stdfs::path> absolute_root(std::string_view name, const stdfs::path& value) {
    if (value.is_absolute()) return value;
    return fail(TarnError::refused(
        fmt::format("{} must be an absolute path", name),
        fmt::format("{} is relative, so it would move with the working directory — and if it resolved inside a "
                    "project, tarn's state would land inside the sandbox's own write grant.",
                    kvo::display_path(value)),
        fmt::format("set {} to an absolute path, or unset it to use the default", name)));
}

stdfs::path canonical_ancestor(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path current = stdfs::absolute(path, ec);
    // If the working directory cannot be read, the input comes back unchanged.
    if (ec) return path;
    std::vector<stdfs::path> missing;  // innermost first
    for (;;) {
        if (auto canonical = fs::canonicalize(current)) {
            // The missing directories will be created as real directories, so
            // ".." among them is resolved by name. Appending it literally would
            // let a location such as /outside/new/../project/state pass the
            // inside-the-project check and then be created inside it.
            stdfs::path out = *canonical;
            // Trace for /outside/new/../project/state with only /outside existing: missing holds
            // state, project, .., new; replayed in reverse from /outside this gives /outside/new,
            // /outside, /outside/project, /outside/project/state.
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
                if (*it == "..") out = out.parent_path();
                else if (*it != ".") out /= *it;
            }
            return out;
        }
        // "/a/b/" has an empty filename; its parent_path is "/a/b", so the separator is dropped
        // without recording a missing component.
        if (!current.has_filename() && current.has_relative_path()) {
            current = current.parent_path();  // a trailing separator
            continue;
        }
        // Reaching the filesystem root with nothing canonicalised gives back the input as given.
        if (!current.has_filename() || current.parent_path() == current) return path;
        missing.push_back(current.filename());
        current = current.parent_path();
    }
}

// Whole components are compared, so "/a/b/c" lies within "/a/b" but "/a/bc" does not.
bool path_within(const stdfs::path& path, const stdfs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

Status refuse_root_inside_project(const stdfs::path& root, const stdfs::path& location, const stdfs::path& inner,
                                  std::string_view name, std::string_view fallback) {
    // Two overlaps are refused: the location at or below the project root, or the project root at
    // or below `inner`. For state, `inner` is the projects directory, so a project kept inside
    // another project's state tree is refused; for cache it is the cache root itself.
    if (!path_within(location, root) && !path_within(root, inner)) return {};
    return fail(TarnError::refused(
        fmt::format("tarn's state directory ({}) is inside the project ({})", kvo::display_path(location),
                    kvo::display_path(root)),
        "the run phase grants your project read-write — that is what it is for — so state kept in there is writable "
        "by the very code the boundary contains. It would make the environment patchable between runs, the receipts "
        "erasable, and the recorded policy baseline forgeable, while tarn went on reporting all three as protected.",
        fmt::format("point {} (or {}) at a directory outside this project — somewhere like ~/.local/state/tarn, or a "
                    "path outside the workspace in CI — or unset it to use the default",
                    name, fallback)));
}

}  // namespace tarn
