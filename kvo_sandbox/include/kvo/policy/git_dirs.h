// Git runs code that a repository's git directory names — hooks, and the
// commands of its config (core.fsmonitor, core.pager, aliases) — on the host,
// unconfined, the next time the user runs git there. A `commondir` or a
// `.git` file can point git at another directory holding such files. So
// every tier keeps the whole git directory out of the box's reach for
// writing, and a repository that appears from inside a box is moved aside
// afterwards.
#pragma once

#include <filesystem>
#include <vector>

#include "kvo/error.h"

namespace kvo::git_dirs {

struct GitPath {
    std::filesystem::path path;  // absolute; a directory or a `.git` file
};

// The git paths a box must not write, for the repository the workspace lies
// in (the nearest `.git` at or above it) and for every `.git` the bounded
// scan finds inside the workspace: each `.git` itself and, for a `.git`
// file, the `gitdir:` it names; for every git directory, the `commondir` it
// names. Read without following links, without blocking, bounded; a link,
// FIFO or other odd file where the guard looks refuses, naming the path.
KvoResult<std::vector<GitPath>> protected_paths(const std::filesystem::path& workspace);

// Where a `.git` may be in `root`: root itself and the directories down to
// two levels below it (links not followed, `.git` directories not entered),
// and at most kScanEntries directory entries read, so the cost is bounded
// whatever the project holds. Sorted.
inline constexpr std::size_t kScanEntries = 4096;
std::vector<std::filesystem::path> entries_within(const std::filesystem::path& root);

struct Quarantined {
    std::filesystem::path from, to;
};

// Watches a workspace across one confined run: `quarantine_new` moves every
// `.git` that was not there when the watch began to
// `.git.tarn-quarantine-<UTC time>` beside it, without following links.
class RepositoryWatch {
public:
    explicit RepositoryWatch(std::filesystem::path root);
    KvoResult<std::vector<Quarantined>> quarantine_new() const;

private:
    std::filesystem::path root_;
    std::vector<std::filesystem::path> before_;
};

}  // namespace kvo::git_dirs
