// Path checks of the planner. A policy path is judged where it really is, so
// a symbolic link or "~" cannot disguise what a grant reaches.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "policy/policy.h"
#include "base/util.h"

namespace tarn {

namespace {

using kvo::display_path;

// Falls back to the path as written when canonicalize yields nothing, as for a path that does not
// exist yet, so callers always get a path to compare.
stdfs::path canonical_or_same(const stdfs::path& path) { return fs::canonicalize(path).value_or(path); }

// Either path lies inside the other. Relative texts name nothing on the host.
bool overlaps(const stdfs::path& a, const stdfs::path& b) {
    // Both paths must be absolute, and the check runs both ways: a grant of a parent and a grant
    // of a child both overlap, while placeholder text like "$REPO/x" overlaps nothing.
    return a.is_absolute() && b.is_absolute() && (path_within(a, b) || path_within(b, a));
}

// One of tarn's own directories, with the words its refusal uses; dir is a reference, so an OwnDir
// must not outlive the Project it points into.
struct OwnDir {
    const stdfs::path& dir;
    const char* label;
    const char* purpose;
};

// The entry is quoted sanitized and as the user wrote it, while the directory is shown by its
// display path.
TarnError own_dir_refusal(const OwnDir& own, std::string_view entry) {
    return TarnError::refused(
        fmt::format("a grant in tarn.toml names tarn's own {} ({})", own.label, util::sanitize(entry)),
        fmt::format("{} holds {}. Granting it to a phase would let the code the boundary contains rewrite what the "
                    "next command trusts, so tarn refuses this whether or not the configuration itself is trusted.",
                    display_path(own.dir), own.purpose),
        "remove that entry — tarn already grants each phase the parts of its state that phase needs");
}

// exists is false when the denied path is absent now but would sit under the working directory,
// which adds "(or could)" to the message.
TarnError workdir_refusal(const stdfs::path& workdir, std::string_view entry, bool exists) {
    return TarnError::refused(
        fmt::format("the working directory ({}) contains {}{}", display_path(workdir), entry,
                    exists ? "" : " (or could)"),
        "tarn grants the working directory read-write while your code runs — that is what makes `tarn run` useful — "
        "so running from a directory that holds your credentials would hand them to the code the boundary exists to "
        "contain. Landlock cannot subtract a child from a granted parent, so there is no narrower version of this "
        "grant.",
        "run tarn from the project itself rather than from a directory above it — a pyproject.toml in your home "
        "directory is the usual cause");
}

}  // namespace

// Relative results skip canonicalization, so placeholder text comes back exactly as expanded.
stdfs::path resolve_policy_path(std::string_view text) {
    const stdfs::path expanded = util::expand_tilde(text);
    if (!expanded.is_absolute()) return expanded;
    return canonical_or_same(expanded);
}

// The check uses the resolved grant, so a symlink or "~" into the state or cache is caught, but
// the text returned is only tilde-expanded and keeps the user's spelling.
Result<std::string> user_grant(const Project& project, std::string_view entry) {
    const auto grant = resolve_policy_path(entry);
    const OwnDir own_dirs[] = {
        {project.state_dir, "state directory",
         "this project's environment, its receipts, and the policy baseline tarn compares against"},
        {project.cache_dir, "cache", "the interpreters tarn runs and the wheels it installs from"},
    };
    // Each own directory is canonicalized too, so a grant of the cache's parent or of a folder
    // inside the state directory is refused.
    for (const auto& own : own_dirs)
        if (overlaps(grant, canonical_or_same(own.dir))) return fail(own_dir_refusal(own, entry));
    return util::expand_tilde(entry);
}

// Unlike user_grant, these write entries are only tilde-expanded and not checked; the list names
// places for the user and refuses nothing.
std::vector<kvo::secrets_broker::BoxWritable> box_writable(const Project& project) {
    std::vector<kvo::secrets_broker::BoxWritable> roots{
        {project.root, "the project directory, which the run phase writes"},
        {project.state_dir, "tarn's state directory for this project, parts of which every phase writes"},
        {project.cache_dir, "tarn's cache, which installs write"},
    };
    for (const auto& entry : project.config.run.fs.write)
        roots.push_back({util::expand_tilde(entry),
                         fmt::format("the [run.fs] write grant \"{}\" in tarn.toml", util::sanitize(entry))});
    return roots;
}

// Only deny entries that resolve to absolute paths inside the working directory count: a workdir
// of ~ with a deny of ~/.netrc refuses, while a workdir of ~/proj does not.
Status check_workdir(std::string_view workdir, const std::vector<std::string>& fs_deny) {
    const auto work = resolve_policy_path(workdir);
    struct Inside {
        const std::string* entry;
        bool exists;
    };
    std::vector<Inside> inside;
    for (const auto& entry : fs_deny) {
        const auto denied = resolve_policy_path(entry);
        if (!denied.is_absolute() || !work.is_absolute() || !path_within(denied, work)) continue;
        std::error_code ec;
        // An error while checking existence is absorbed by ec and counts as absent.
        inside.push_back({&entry, stdfs::exists(denied, ec)});
    }
    if (inside.empty()) return {};
    // A credential that is there now is the one worth naming.
    std::stable_partition(inside.begin(), inside.end(), [](const Inside& i) { return i.exists; });
    return fail(workdir_refusal(work, *inside.front().entry, inside.front().exists));
}

}  // namespace tarn
