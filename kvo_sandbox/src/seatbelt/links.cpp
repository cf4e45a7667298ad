/*
 * Places each private-path redirect of a Seatbelt plan as a symlink from a workspace path to its
 * backing directory, one link at a time, stopping at the first failure. For each link, place_link
 * first checks on the text alone that the link lies strictly below the workspace root. It then
 * creates the parent directories within the root and lets clear_the_way decide what stands at the
 * link. An empty spot lets the link be made. A symlink already pointing at the backing is left
 * alone. A symlink pointing elsewhere, or an empty directory, is removed. A file or a non-empty
 * directory is refused.
 */
#include "seatbelt/links.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "kvo/policy/resolve.h"
#include "support/metadata_failure.h"
#include "seatbelt/paths.h"

namespace kvo::seatbelt {

namespace fs = std::filesystem;

namespace {

// Turns a filesystem error code into a KvoError that carries the path it concerned.
tl::unexpected<KvoError> io_at(const fs::path& path, const std::error_code& ec) {
    return tl::unexpected(KvoError::with_path(SysError::from_errno(ec.value()), path));
}

// Judged on the text, before anything on disk is looked at or removed.
bool lies_inside(const fs::path& path, const fs::path& root) {
    const fs::path normal = path.lexically_normal();
    // Example: with root /w, the link /w/a/../b normalizes to /w/b. mismatch runs past the whole
    // root and leaves b, so the link is inside. /w/../x normalizes to /x and is outside.
    const auto [r, p] = std::mismatch(root.begin(), root.end(), normal.begin(), normal.end());
    // Requiring a component after the root rejects the root itself, so the workspace directory is
    // never the thing replaced.
    return r == root.end() && p != normal.end();
}

// Clears the way for the link; nothing to do when it is already right.
KvoResult<bool> clear_the_way(const fs::path& link, const fs::path& backing) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link here is judged as itself. An error or an
    // empty spot counts as free, and create_symlink reports any real problem later.
    const auto status = fs::symlink_status(link, ec);
    if (ec || !fs::exists(status)) return true;
    if (fs::is_symlink(status)) {
        const auto target = fs::read_symlink(link, ec);
        // The link is kept only when its target matches component by component, so "/b/" equals
        // "/b". An unreadable or different target leads to removal and a new link.
        if (!ec && same_components(target, backing)) return false;
        fs::remove(link, ec);
        if (ec) return io_at(link, ec);
        return true;
    }
    // Anything that is neither a symlink nor a directory is refused rather than removed.
    if (!fs::is_directory(status))
        return metadata_failure(fmt::format(
            "private_paths: '{}' exists and is a file, not a directory — refusing to replace it with the redirect "
            "to {}",
            display_path(link), display_path(backing)));
    const fs::directory_iterator entries(link, ec);
    if (ec) return io_at(link, ec);
    // A non-end iterator means at least one entry. Only an empty directory reaches the fs::remove
    // below, so no content is deleted.
    if (entries != fs::directory_iterator())
        return metadata_failure(fmt::format(
            "private_paths: '{}' already exists and is not empty. macOS has no bind mounts, so kvo redirects it with "
            "a symlink to this env's own backing ({}), which would replace what is there. Move or delete it first — "
            "kvo will not discard it for you.",
            display_path(link), display_path(backing)));
    fs::remove(link, ec);
    if (ec) return io_at(link, ec);
    return true;
}

KvoResult<void> place_link(const fs::path& root, const fs::path& link, const fs::path& backing) {
    // The workspace boundary and the directories leading to the link are
    // checked first, so that nothing outside the workspace (reached by "..",
    // an absolute entry or a symlinked parent) is removed.
    if (!lies_inside(link, root))
        return metadata_failure(fmt::format("private_paths: redirect '{}' is not inside the workspace '{}' (fail-closed)",
                                            display_path(link), display_path(root)));
    // The link's path below the root, for example a/b for /w/a/b with root /w. This keeps
    // directory creation inside the root.
    const auto relative = link.lexically_normal().lexically_relative(root);
    if (auto parents = create_dirs_within(root, relative.native(), false); !parents)
        return tl::unexpected(parents.error());
    const auto needed = clear_the_way(link, backing);
    if (!needed) return tl::unexpected(needed.error());
    // false means the right link already stands: nothing is changed and the call succeeds.
    if (!*needed) return {};
    std::error_code ec;
    fs::create_symlink(backing, link, ec);
    if (ec) return io_at(link, ec);
    return {};
}

}  // namespace

KvoResult<void> place_private_links(const SeatbeltPlan& plan) {
    for (const auto& [link, backing] : plan.links)
        if (auto ok = place_link(plan.root, link, backing); !ok) return ok;
    return {};
}

}  // namespace kvo::seatbelt
