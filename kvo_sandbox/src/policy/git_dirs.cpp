#include "kvo/policy/git_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kvo/unique_fd.h"
#include "support/metadata_failure.h"

namespace kvo::git_dirs {

namespace fs = std::filesystem;

namespace {

// A `.git` file or `commondir` holds one path; anything longer is not one.
constexpr std::size_t kPointerBytes = 4096;
constexpr int kScanDepth = 2;

tl::unexpected<KvoError> refuse(const fs::path& path, std::string_view what) {
    return metadata_failure(fmt::format(
        "'{}' {}, where git keeps the files it runs on the host — tarn cannot tell which repository to keep "
        "read-only, so nothing was run (fail-closed). Remove it or put the real directory there.",
        display_path(path), what));
}

std::string_view kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "is a symbolic link";
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISDIR(mode)) return "is a directory";
    return "is not a regular file or directory";
}

// The small text file at `path` (a `.git` file or a `commondir`), opened
// without following a link and without blocking on a FIFO.
KvoResult<std::string> read_pointer(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) return refuse(path, "is a symbolic link");
        return tl::unexpected(KvoError::with_path(SysError::last(), path));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(KvoError::with_path(SysError::last(), path));
    if (!S_ISREG(st.st_mode)) return refuse(path, kind_of(st.st_mode));
    std::string text(kPointerBytes, '\0');
    ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n < 0) return tl::unexpected(KvoError::with_path(SysError::last(), path));
    if (static_cast<std::size_t>(n) == text.size()) return refuse(path, "is too long to name a directory");
    text.resize(static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// `target` as an absolute path whose last component is a real directory:
// the parent is resolved, the last component itself must not be a link.
KvoResult<fs::path> real_directory(const fs::path& target, const fs::path& named_in) {
    std::error_code ec;
    const auto parent = fs::canonical(target.parent_path(), ec);
    if (ec) return tl::unexpected(KvoError::with_path(SysError::from_errno(ec.value()), target));
    const auto path = parent / target.filename();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(KvoError::with_path(SysError::last(), path));
    if (!S_ISDIR(st.st_mode))
        return refuse(path, fmt::format("(named in {}) {}", display_path(named_in), kind_of(st.st_mode)));
    return path;
}

// Where a `gitdir:` or `commondir` points: relative paths are relative to
// the directory holding the pointer.
KvoResult<fs::path> follow_pointer(const fs::path& pointer, std::string_view text) {
    fs::path target(text);
    if (target.empty()) return refuse(pointer, "names no directory");
    if (target.is_relative()) target = pointer.parent_path() / target;
    target = target.lexically_normal();
    if (!target.has_filename()) target = target.parent_path();  // "../.." normalises to "dir/"
    return real_directory(target, pointer);
}

void add(std::vector<GitPath>& out, GitPath entry) {
    auto same = [&](const GitPath& p) { return p.path == entry.path; };
    if (std::find_if(out.begin(), out.end(), same) == out.end()) out.push_back(std::move(entry));
}

// A git directory and the common directory it may share with others.
KvoResult<void> add_git_directory(std::vector<GitPath>& out, const fs::path& dir) {
    add(out, {dir});
    const auto commondir = dir / "commondir";
    struct stat st {};
    if (::lstat(commondir.c_str(), &st) != 0) return {};
    auto text = read_pointer(commondir);
    if (!text) return tl::unexpected(text.error());
    auto common = follow_pointer(commondir, *text);
    if (!common) return tl::unexpected(common.error());
    add(out, {*common});
    return {};
}

// One `.git` entry: a directory, or a file naming the git directory.
KvoResult<void> add_dot_git(std::vector<GitPath>& out, const fs::path& dot_git) {
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) != 0) return tl::unexpected(KvoError::with_path(SysError::last(), dot_git));
    if (S_ISDIR(st.st_mode)) return add_git_directory(out, dot_git);
    if (!S_ISREG(st.st_mode)) return refuse(dot_git, kind_of(st.st_mode));
    auto text = read_pointer(dot_git);
    if (!text) return tl::unexpected(text.error());
    constexpr std::string_view prefix = "gitdir:";
    if (!text->starts_with(prefix)) return refuse(dot_git, "is a file that names no gitdir");
    std::string_view rest(*text);
    rest.remove_prefix(prefix.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto gitdir = follow_pointer(dot_git, rest);
    if (!gitdir) return tl::unexpected(gitdir.error());
    add(out, {dot_git});
    return add_git_directory(out, *gitdir);
}

bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The nearest `.git` at or above `workspace`, if any.
std::optional<fs::path> enclosing_dot_git(const fs::path& workspace) {
    for (fs::path dir = workspace;; dir = dir.parent_path()) {
        if (exists_no_follow(dir / ".git")) return dir / ".git";
        if (dir == dir.root_path()) return std::nullopt;
    }
}

bool is_directory(int dir, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    return ::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

struct Scan {
    std::vector<fs::path> found;
    std::size_t budget = kScanEntries;

    // Lists `dir` through a descriptor opened without following a link, so
    // a directory swapped for one is not read through.
    void visit(const fs::path& dir, int depth) {
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return;
        DIR* stream = ::fdopendir(fd.get());
        if (stream == nullptr) return;
        fd.release();  // now owned by the stream
        std::vector<fs::path> below;
        while (budget > 0) {
            const dirent* entry = ::readdir(stream);
            if (entry == nullptr) break;
            --budget;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (name == ".git") {
                found.push_back(dir / name);
            } else if (depth < kScanDepth && is_directory(dirfd(stream), *entry)) {
                below.push_back(dir / name);
            }
        }
        ::closedir(stream);
        for (const auto& sub : below) visit(sub, depth + 1);
    }
};

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Renames `dir/.git` to `dir/<aside>` through a descriptor of `dir` opened
// component by component without following links: a path swapped for a
// link by a box still running elsewhere moves nothing outside `root`.
KvoResult<void> move_aside(const fs::path& root, const fs::path& dot_git, const std::string& aside) {
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return tl::unexpected(KvoError::with_path(SysError::last(), root));
    for (const auto& part : dot_git.parent_path().lexically_relative(root)) {
        if (part == ".") continue;
        UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return tl::unexpected(KvoError::with_path(SysError::last(), dot_git));
        dir = std::move(next);
    }
    if (::renameat2(dir.get(), ".git", dir.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
        return tl::unexpected(KvoError::with_path(SysError::last(), dot_git));
    return {};
}

}  // namespace

std::vector<fs::path> entries_within(const fs::path& root) {
    Scan scan;
    scan.visit(root, 0);
    std::sort(scan.found.begin(), scan.found.end());
    return scan.found;
}

KvoResult<std::vector<GitPath>> protected_paths(const fs::path& workspace) {
    std::vector<GitPath> out;
    auto dot_gits = entries_within(workspace);
    if (auto enclosing = enclosing_dot_git(workspace)) dot_gits.push_back(*enclosing);
    for (const auto& dot_git : dot_gits)
        if (auto added = add_dot_git(out, dot_git); !added) return tl::unexpected(added.error());
    return out;
}

RepositoryWatch::RepositoryWatch(fs::path root) : root_(std::move(root)), before_(entries_within(root_)) {}

KvoResult<std::vector<Quarantined>> RepositoryWatch::quarantine_new() const {
    std::vector<Quarantined> moved;
    const std::string aside = ".git.tarn-quarantine-" + utc_stamp();
    for (const auto& dot_git : entries_within(root_)) {
        if (std::binary_search(before_.begin(), before_.end(), dot_git)) continue;
        if (auto done = move_aside(root_, dot_git, aside); !done) return tl::unexpected(done.error());
        moved.push_back({dot_git, dot_git.parent_path() / aside});
    }
    return moved;
}

}  // namespace kvo::git_dirs
