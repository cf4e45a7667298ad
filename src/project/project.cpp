/*
 * Finds and opens a project. discover walks up from a start directory to the nearest one holding a
 * marker file, then prefers any ancestor whose pyproject.toml declares a uv workspace. at
 * canonicalises that root, resolves the state and cache roots, refuses either when it overlaps the
 * project, and fills in the per-project paths and the loaded config. project_key names the
 * directory under the state root, and enclosing_project looks ancestors up by the same key.
 */
#include "project/project.h"

#include <array>

#include <toml++/toml.h>

#include "kvo/sha256.h"
#include "base/fs.h"
#include "base/toml_parse.h"

namespace tarn {

namespace {

bool is_regular(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

bool has_marker(const stdfs::path& dir) {
    // One marker suffices; is_regular means a directory with a marker's name does not count.
    constexpr std::array<const char*, 3> kMarkers{"tarn.toml", "pyproject.toml", "uv.lock"};
    for (const char* marker : kMarkers)
        if (is_regular(dir / marker)) return true;
    return false;
}

// Whether `dir`'s pyproject.toml declares a uv workspace. Anything unreadable
// or unparseable simply does not.
bool declares_workspace(const stdfs::path& dir) {
    auto path = dir / "pyproject.toml";
    if (!is_regular(path)) return false;
    auto fd = fs::open_regular(path, 0);
    if (!fd) return false;
    auto text = fs::read_bounded(std::move(*fd), path);
    if (!text) return false;
    auto doc = parse_toml(*text);
    // Any tool.uv.workspace node counts, whatever its value or type.
    return doc && (*doc)["tool"]["uv"]["workspace"].node() != nullptr;
}

bool is_key_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Number of bytes of the UTF-8 character starting with `lead`.
size_t char_length(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

}  // namespace

// Example: "/home/u/My Proj" gives slug "My-Proj"; "café" gives "caf-" and then "caf". The hash of
// the full path keeps two projects sharing a last component apart.
std::string project_key(const stdfs::path& path) {
    std::string name = path.has_filename() ? kvo::lossy_utf8(path.filename().native()) : "project";
    std::string slug;
    size_t chars = 0;
    // `chars` counts UTF-8 characters, not bytes, so the slug stops at 40 characters and a
    // multibyte character becomes a single '-'.
    for (size_t i = 0; i < name.size() && chars < 40; ++chars) {
        size_t len = char_length(static_cast<unsigned char>(name[i]));
        slug += len == 1 && is_key_char(static_cast<unsigned char>(name[i])) ? name[i] : '-';
        i += len;
    }
    auto first = slug.find_first_not_of('-');
    // Leading and trailing dashes are cut; a slug of dashes only becomes "project".
    slug = first == std::string::npos ? "project" : slug.substr(first, slug.find_last_not_of('-') - first + 1);
    return slug + "-" + kvo::sha256_hex(path.native()).substr(0, 12);
}

Result<Project> Project::discover(const stdfs::path& start) {
    auto from = fs::canonicalize(start);
    if (!from) return fail(from.error());
    std::optional<stdfs::path> candidate;
    for (stdfs::path dir = *from;; dir = dir.parent_path()) {
        if (has_marker(dir)) {
            candidate = dir;
            break;
        }
        // The filesystem root is its own parent, which ends the walk.
        if (dir == dir.parent_path()) return fail(TarnError::NoProject{*from});
    }
    // Any enclosing workspace declaration wins: its lock and environment
    // cover every member.
    for (stdfs::path dir = *candidate; dir != dir.parent_path();) {
        dir = dir.parent_path();
        if (declares_workspace(dir)) return at(dir);
    }
    return at(*candidate);
}

Result<Project> Project::at(const stdfs::path& given) {
    auto root = fs::canonicalize(given);
    if (!root) return fail(root.error());
    auto state = state_root();
    if (!state) return fail(state.error());
    auto cache = cache_root();
    if (!cache) return fail(cache.error());
    // The state or cache directory may not exist yet, so the longest existing prefix is
    // canonicalised; a symlinked path then cannot hide an overlap with the canonical root.
    const auto state_base = canonical_ancestor(*state);
    const auto cache_base = canonical_ancestor(*cache);
    if (auto ok = refuse_root_inside_project(*root, state_base, state_base / "projects", "TARN_STATE_DIR",
                                             "XDG_STATE_HOME");
        !ok)
        return fail(ok.error());
    if (auto ok = refuse_root_inside_project(*root, cache_base, cache_base, "TARN_CACHE_DIR", "XDG_CACHE_HOME"); !ok)
        return fail(ok.error());

    Project p;
    p.root = *root;
    p.key = project_key(p.root);
    // The key comes from the canonical root, so the same project reached through a symlink gets
    // the same state directory.
    p.state_dir = state_base / "projects" / p.key;
    p.config_path = p.root / "tarn.toml";
    p.cache_dir = cache_base;
    auto config = Config::load(p.config_path);
    if (!config) return fail(config.error());
    p.config = std::move(*config);
    return p;
}

Status Project::ensure_dirs() const {
    // Receipts and the trusted baseline are nobody else's business.
    if (auto made = fs::create_private_dir(state_dir); !made) return made;
    for (const auto& dir : {venv_dir(), state_dir / "scratch", state_dir / "tmp" / "install", state_dir / "tmp" / "run",
                            uv_cache_dir(), cache_dir / "python"})
        if (auto made = fs::create_dir_all(dir); !made) return made;
    return {};
}

std::optional<stdfs::path> Project::enclosing_project() const {
    auto state = state_root();
    if (!state) return std::nullopt;
    const auto projects = *state / "projects";
    for (stdfs::path dir = root; dir != dir.parent_path();) {
        dir = dir.parent_path();
        // An ancestor counts only once a state.json exists under its key, that is, once tarn has
        // saved state for it.
        if (is_regular(projects / project_key(dir) / "state.json")) return dir;
    }
    return std::nullopt;
}

}  // namespace tarn
