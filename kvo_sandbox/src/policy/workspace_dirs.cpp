// Paths the tiers place or protect around a workspace.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "support/ascii_text.h"
#include "kvo/policy/resolve.h"
#include "support/metadata_failure.h"

namespace kvo {

namespace fs = std::filesystem;

// Returns only the entries that exist: the .claude and .codex directories under home, and the two
// settings files under workdir. A stat error is caught in ec and counts as absent.
std::vector<fs::path> config_lock_paths(const fs::path& home, const std::optional<fs::path>& workdir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const char* dir : {".claude", ".codex"})
        if (fs::is_directory(home / dir, ec)) out.push_back(home / dir);
    if (workdir)
        for (const char* file : {".claude/settings.json", ".codex/config.toml"})
            if (fs::is_regular_file(*workdir / file, ec)) out.push_back(*workdir / file);
    return out;
}

namespace {

// Splits on '/' and drops empty pieces, so "/a//b/" gives {"a", "b"} and "" gives nothing. The
// views point into `relative`, which has to outlive the result.
std::vector<std::string_view> pieces_of(std::string_view relative) {
    std::vector<std::string_view> pieces;
    std::string_view rest = ascii_text::trim(relative, "/");
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const auto piece = rest.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return pieces;
}

// Looks at one step without following links and creates it when missing.
KvoResult<void> ensure_directory(const fs::path& path, std::string_view relative) {
    // lstat examines a symlink itself rather than its target, so a link at this step is caught
    // below instead of being followed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Only a missing entry gets created, with 0777 reduced by the umask. Any other lstat
        // error, or a failed mkdir (for example when the entry appeared in the meantime), is
        // returned together with the path.
        if (errno == ENOENT && ::mkdir(path.c_str(), 0777) == 0) return {};
        return tl::unexpected(KvoError::with_path(SysError::last(), path));
    }
    if (S_ISLNK(st.st_mode))
        return metadata_failure(fmt::format(
            "private_paths '{}': '{}' is a symlink, and kvo will not follow one out of the workspace to place a "
            "private path (fail-closed). Remove it from the branch, or point the entry somewhere else.",
            relative, display_path(path)));
    if (!S_ISDIR(st.st_mode))
        return metadata_failure(fmt::format("private_paths '{}': '{}' exists and is not a directory (fail-closed)",
                                            relative, display_path(path)));
    return {};
}

}  // namespace

// Walks down from root one piece at a time, checking or creating each step, so no step can pass
// through a symlink. An empty relative returns root unchanged.
KvoResult<fs::path> create_dirs_within(const fs::path& root, std::string_view relative, bool create_leaf) {
    const auto pieces = pieces_of(relative);
    // A ".." step would walk out of root however carefully each step is checked.
    if (std::find(pieces.begin(), pieces.end(), "..") != pieces.end())
        return metadata_failure(fmt::format("private_paths '{}' must not contain '..' (fail-closed)", relative));
    fs::path path = root;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        path /= pieces[i];
        // When create_leaf is false, the last piece is joined but neither checked nor created:
        // root /w with "a/b" makes or checks /w/a and returns /w/a/b.
        if (i + 1 == pieces.size() && !create_leaf) break;
        if (auto ok = ensure_directory(path, relative); !ok) return tl::unexpected(ok.error());
    }
    return path;
}

KvoResult<fs::path> private_scratch_dir(std::string_view prefix) {
    std::array<unsigned char, 8> bytes{};
    // A guessable name would let another local user plant the directory first.
    if (::getentropy(bytes.data(), bytes.size()) != 0)
        return metadata_failure(fmt::format(
            "no OS entropy for a private scratch path ({}) — refusing to fall back to a guessable one (fail-closed)",
            SysError::last().display()));
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    const fs::path base = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
    // Each of the 8 bytes becomes two hex digits, so the name is the prefix, a dash and 16 hex
    // characters.
    const fs::path dir = base / fmt::format("{}-{:02x}", prefix, fmt::join(bytes, ""));
    // mkdir fails if the name already exists, so a directory that someone else made first is never
    // reused; mode 0700 keeps it to this user.
    if (::mkdir(dir.c_str(), 0700) != 0) return tl::unexpected(KvoError::with_path(SysError::last(), dir));
    return dir;
}

}  // namespace kvo
