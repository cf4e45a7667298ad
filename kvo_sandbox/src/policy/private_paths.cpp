// Private paths are bound over parts of the workspace; an entry that escapes
// it, breaks the mount syntax or nests inside another is refused.
#include <fmt/format.h>

#include "support/ascii_text.h"
#include "kvo/policy/resolve.h"
#include "support/metadata_failure.h"

namespace kvo {

namespace {

// Trims slashes at both ends, so "a/b/" and "a/b" give the same key and "/" gives an empty key.
std::string_view key_of(std::string_view path) { return ascii_text::trim(path, "/"); }

// Checks run in order, so "/" is reported as empty rather than absolute, because its key is empty.
KvoResult<void> check_entry(const PrivatePath& entry) {
    const std::string& path = entry.path;
    if (key_of(path).empty())
        return metadata_failure("private_paths entry is empty — give a workspace-relative directory");
    if (path.starts_with('/'))
        return metadata_failure(
            fmt::format("private_paths '{}' must be workspace-relative (no leading '/') (fail-closed)", path));
    if (ascii_text::has_dotdot_component(path))
        return metadata_failure(fmt::format("private_paths '{}' must not contain '..' (fail-closed)", path));
    if (path.find(',') != std::string::npos)
        return metadata_failure(fmt::format(
            "private_paths '{}' must not contain ',' (unsupported by the container mount syntax) (fail-closed)", path));
    // The kind is compared exactly, so "Cache" is refused.
    if (entry.kind != "cache" && entry.kind != "scratch" && entry.kind != "private")
        return metadata_failure(fmt::format(
            "private_paths '{}' has unknown kind '{}' — use cache|scratch|private (shared cross-env state is not "
            "supported in v1; use an explicit fs grant) (fail-closed)",
            path, entry.kind));
    return {};
}

// True when the keys are equal or when inner lies below outer as is_below decides.
bool nests(std::string_view inner, std::string_view outer) {
    return inner == outer || ascii_text::is_below(inner, outer);
}

}  // namespace

KvoResult<void> validate_private_paths(const std::vector<PrivatePath>& private_paths) {
    for (const auto& entry : private_paths)
        if (auto ok = check_entry(entry); !ok) return ok;
    // Runs only after every entry has passed its own checks. Each ordered pair is tested, so
    // nesting is found whichever entry comes first. Equal keys fail as well: "cache/" and "cache"
    // both have the key "cache". The first pair found is the one reported.
    for (std::size_t a = 0; a < private_paths.size(); ++a)
        for (std::size_t b = 0; b < private_paths.size(); ++b)
            if (a != b && nests(key_of(private_paths[b].path), key_of(private_paths[a].path)))
                return metadata_failure(
                    fmt::format("private_paths '{}' overlaps '{}' — paths must not nest (fail-closed)",
                                private_paths[a].path, private_paths[b].path));
    return {};
}

}  // namespace kvo
