// `tarn gc`: finds per-project state directories whose project is gone and,
// with --prune, deletes them; with --cache it also covers the current
// project's wheel cache.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ostream>

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "base/fs.h"
#include "base/util.h"

namespace tarn::cmd {

namespace {

using kvo::display_path;

// The three reasons an entry can carry: no readable record and no environment, a recorded root
// that stat cannot reach, or the wheel cache that only --cache adds.
constexpr const char* kNothingIdentifies = "no usable state.json and no environment — nothing identifies a project";
constexpr const char* kProjectGone = "the project directory no longer exists";
constexpr const char* kCacheReason = "this project's wheel cache (--cache)";

// One removable item. key is the state directory's file name, or "cache" for the wheel cache. size
// is human-readable text that Sweep::list fills in.
struct GcEntry {
    std::string key;
    std::string path;
    std::string project;  // empty when no root is recorded
    std::string size;
    std::string reason;
};

// removable lists every candidate, even in a pruning run. removed lists only what was actually
// deleted. freed is set once, by Sweep::finish.
struct GcOutput {
    std::uint64_t scanned = 0;
    std::vector<GcEntry> removable;
    std::vector<std::string> removed;
    std::string freed;
    bool pruned = false;
};

void to_json(nlohmann::ordered_json& j, const GcEntry& e) {
    j = {{"key", e.key}, {"path", e.path}, {"project", e.project}, {"size", e.size}, {"reason", e.reason}};
}

void to_json(nlohmann::ordered_json& j, const GcOutput& o) {
    j = {{"scanned", o.scanned}, {"removable", o.removable}, {"removed", o.removed}, {"freed", o.freed},
         {"pruned", o.pruned}};
}

void render_gc(const GcOutput& o, std::ostream& out) {
    // Singular only for exactly one: 1 gives "directory", while 0 or 2 give "directories".
    out << fmt::format("scanned {} project state director{}\n", o.scanned, o.scanned == 1 ? "y" : "ies");
    for (const auto& e : o.removable)
        out << fmt::format("  {}  {}  — {}\n", e.size, util::sanitize(e.path), e.reason);
    // An empty result says so whatever the mode. A pruning run reports counts, and a dry run
    // points at --prune.
    if (o.removable.empty() && o.removed.empty()) out << "nothing to remove\n";
    else if (o.pruned) out << fmt::format("removed {} item(s), freed {}\n", o.removed.size(), o.freed);
    else out << "\nnothing was deleted. Re-run with --prune to remove them.\n";
}

// The state directories under `projects`, by name; a link is not one.
std::vector<stdfs::path> state_dirs(const stdfs::path& projects) {
    std::vector<stdfs::path> dirs;
    std::error_code ec;
    // Any iteration error ends the loop quietly, so a missing or unreadable projects directory
    // yields an empty list rather than an error.
    for (stdfs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        // symlink_status keeps links to directories out. An entry whose status cannot be read has
        // no directory type and is skipped too.
        if (it->symlink_status(kind).type() == stdfs::file_type::directory) dirs.push_back(it->path());
    }
    // directory_iterator's order is unspecified; sorting makes the listing and the removal order
    // the same on every run.
    std::sort(dirs.begin(), dirs.end());
    return dirs;
}

// Read like every state record: a planted link or fifo reads as no record.
std::optional<State> read_state(const stdfs::path& dir) {
    const auto path = dir / "state.json";
    auto fd = fs::open_regular(path, O_NOFOLLOW);
    if (!fd) return std::nullopt;
    auto text = fs::read_bounded(std::move(*fd), path);
    if (!text) return std::nullopt;
    return State::parse(*text);
}

bool has_environment(const stdfs::path& dir) {
    std::error_code ec;
    return stdfs::is_regular_file(dir / "venv" / "pyvenv.cfg", ec);
}

// An entry when the state directory can go; `project` is the recorded root.
std::optional<GcEntry> removable_entry(const stdfs::path& dir) {
    // project, size and reason start empty and are filled below or by Sweep::list.
    GcEntry entry{display_path(dir.filename()), display_path(dir), "", "", ""};
    auto state = read_state(dir);
    // A record that fails to parse and one with an empty root are treated alike.
    if (!state || state->project_root.empty()) {
        // An environment without a record may still be someone's: it stays.
        if (has_environment(dir)) return std::nullopt;
        entry.reason = kNothingIdentifies;
    } else {
        struct stat st {};
        // Any successful stat, of a file or a directory, keeps the state. Any failing stat, not
        // only a missing path, marks the project gone.
        if (::stat(state->project_root.c_str(), &st) == 0) return std::nullopt;
        entry.project = state->project_root;
        entry.reason = kProjectGone;
    }
    return entry;
}

class Sweep {
public:
    explicit Sweep(bool prune) { out_.pruned = prune; }

    // Called for every state directory, removable or not, so scanned can exceed the number listed.
    void count() { ++out_.scanned; }
    void list(GcEntry entry, std::uint64_t size) {
        entry.size = util::human_bytes(size);
        out_.removable.push_back(std::move(entry));
    }
    // A failed removal returns its Status and records nothing. freed_ grows only after a
    // successful removal.
    Status remove(const stdfs::path& path, std::uint64_t size) {
        if (auto removed = fs::remove_dir_all(path); !removed) return removed;
        out_.removed.push_back(display_path(path));
        freed_ += size;
        return {};
    }
    bool prune() const { return out_.pruned; }
    // Moves out_ away, so the Sweep must not be used afterwards.
    GcOutput finish() {
        out_.freed = util::human_bytes(freed_);
        return std::move(out_);
    }

private:
    GcOutput out_;
    std::uint64_t freed_ = 0;
};

// When pruning, the first removal that fails stops the sweep. Directories already removed stay
// removed.
Status sweep_states(Sweep& sweep) {
    auto root = state_root();
    if (!root) return fail(root.error());
    for (const auto& dir : state_dirs(*root / "projects")) {
        sweep.count();
        auto entry = removable_entry(dir);
        if (!entry) continue;
        // Measured before any removal, since the directory is gone afterwards.
        const auto size = util::dir_size(dir);
        sweep.list(std::move(*entry), size);
        if (sweep.prune())
            if (auto removed = sweep.remove(dir, size); !removed) return removed;
    }
    return {};
}

// Without a project there is no cache to cover, and that is not an error. A dry run lists the
// cache even if it does not exist. A pruning run does not list it and removes it only if something
// is there.
Status sweep_cache(const Ctx& ctx, Sweep& sweep) {
    auto project = ctx.project_unchecked();
    if (!project) return {};
    const auto cache = project->uv_cache_dir();
    const auto size = util::dir_size(cache);
    if (!sweep.prune()) {
        sweep.list({"cache", display_path(cache), display_path(project->root), "", kCacheReason}, size);
        return {};
    }
    std::error_code ec;
    // symlink_status counts a link at the cache path as present, so the link itself is removed
    // rather than left behind.
    if (!stdfs::exists(stdfs::symlink_status(cache, ec))) return {};
    return sweep.remove(cache, size);
}

}  // namespace

Result<int> gc(const Ctx& ctx, const GcArgs& args) {
    Sweep sweep(args.prune);
    // Project state is swept before the cache. Output is emitted only after both succeed, so a
    // failure prints no summary.
    if (auto swept = sweep_states(sweep); !swept) return fail(swept.error());
    if (args.cache)
        if (auto swept = sweep_cache(ctx, sweep); !swept) return fail(swept.error());
    if (auto shown = ctx.emit(sweep.finish(), render_gc); !shown) return fail(shown.error());
    return 0;
}

}  // namespace tarn::cmd
