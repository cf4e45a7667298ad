#include "mounts.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "kvo/unique_fd.h"

namespace kvo::box {

namespace {

constexpr std::string_view kTmp = "/tmp";

enum class Access { ReadWrite, ReadOnly, Git };

struct Bind {
    std::string path;
    Access access;
    bool directory = true;
    UniqueFd tree;  // a detached copy of the mount tree at `path`
};

bool beneath(std::string_view path, std::string_view dir) {
    return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

bool strictly_in_tmp(std::string_view path) { return path != kTmp && beneath(path, kTmp); }

// An O_PATH descriptor for `path`, refusing any symbolic link on the way:
// the paths were resolved before, so a link now means one was swapped in.
UniqueFd open_exact(const std::string& path) {
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

// A grant as a bind: its real path, or nothing when there is nothing to
// bind (absent, or a device node, whose writes need no writable mount).
tl::expected<std::optional<Bind>, BoxFailure> grant_bind(const std::string& grant, Access access) {
    char real[PATH_MAX];
    if (::realpath(grant.c_str(), real) == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return failed("mount: resolve " + grant);
    }
    struct stat st {};
    if (::stat(real, &st) != 0) return failed(std::string("mount: stat ") + real);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
    return Bind{real, access, S_ISDIR(st.st_mode), {}};
}

// A git path as the tool found it: a directory or a `.git` file, never a
// link, FIFO or anything else.
tl::expected<Bind, BoxFailure> git_bind(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failed("git guard: " + path);
    if (S_ISLNK(st.st_mode)) return failed("git guard: " + path, ELOOP, path + " is a symbolic link");
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return failed("git guard: " + path, EINVAL, path + " is neither a directory nor a regular file");
    return Bind{path, Access::Git, S_ISDIR(st.st_mode), {}};
}

struct Plan {
    std::vector<Bind> binds;
    bool tmp_writable = false;
};

// What gets mounted anew: every write grant; read grants under /tmp, which
// the private /tmp would otherwise hide; git paths inside what is writable.
tl::expected<Plan, BoxFailure> plan_binds(const BoxInstructions& box) {
    Plan plan;
    auto& binds = plan.binds;
    for (const auto& grant : box.write) {
        auto bind = grant_bind(grant, Access::ReadWrite);
        if (!bind) return tl::unexpected(bind.error());
        if (!*bind) continue;
        // A grant of /tmp itself makes the private /tmp writable; the host's
        // stays hidden.
        if ((*bind)->path == kTmp) {
            plan.tmp_writable = true;
            continue;
        }
        binds.push_back(std::move(**bind));
    }
    auto writable = [&](std::string_view path, bool exactly) {
        return std::any_of(binds.begin(), binds.end(), [&](const Bind& b) {
            return b.access == Access::ReadWrite && (exactly ? b.path == path : beneath(path, b.path));
        });
    };
    for (const auto& grant : box.read) {
        auto bind = grant_bind(grant, Access::ReadOnly);
        if (!bind) return tl::unexpected(bind.error());
        if (*bind && strictly_in_tmp((*bind)->path) && !writable((*bind)->path, true))
            binds.push_back(std::move(**bind));
    }
    for (const auto& path : box.git_paths) {
        auto bind = git_bind(path);
        if (!bind) return tl::unexpected(bind.error());
        // Outside every write grant it is read-only already.
        if (writable(bind->path, false)) binds.push_back(std::move(*bind));
    }
    return plan;
}

Step set_attributes(int fd, const char* path, unsigned int flags, uint64_t attributes, const std::string& step) {
    struct mount_attr attr {};
    attr.attr_set = attributes;
    if (::mount_setattr(fd, path, flags | AT_RECURSIVE, &attr, sizeof attr) != 0) return failed(step);
    return {};
}

// A copy of the mount tree at the bind's path, taken before anything
// changes: it keeps every flag its mounts have, the locked ones included,
// and only gains nosuid, nodev and, unless writable, read-only.
Step clone(Bind& bind) {
    UniqueFd source = open_exact(bind.path);
    if (!source) return failed("mount: open " + bind.path);
    bind.tree.reset(::open_tree(source.get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
    if (!bind.tree) return failed("mount: copy " + bind.path);
    uint64_t attributes = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (bind.access != Access::ReadWrite) attributes |= MOUNT_ATTR_RDONLY;
    return set_attributes(bind.tree.get(), "", AT_EMPTY_PATH, attributes, "mount: restrict " + bind.path);
}

// Creates `path` (and its parents) inside the fresh tmpfs, as a directory
// or an empty file, for a bind to land on.
Step mount_point(const std::string& path, bool directory) {
    for (size_t slash = kTmp.size() + 1; (slash = path.find('/', slash)) != std::string::npos; ++slash)
        if (::mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            return failed("mount: create " + path.substr(0, slash));
    if (directory) {
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return failed("mount: create " + path);
        return {};
    }
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return failed("mount: create " + path);
    return {};
}

Step private_tmp(const std::vector<Bind>& binds) {
    if (::mount("tmpfs", std::string(kTmp).c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failed("mount: private /tmp");
    for (const auto& bind : binds)
        if (strictly_in_tmp(bind.path))
            if (auto made = mount_point(bind.path, bind.directory); !made) return made;
    return {};
}

// Parents before children, and git's files over the grant that holds them.
void order(std::vector<Bind>& binds) {
    std::stable_sort(binds.begin(), binds.end(), [](const Bind& a, const Bind& b) {
        if (a.path != b.path) return a.path < b.path;
        return a.access < b.access;
    });
}

Step attach(const Bind& bind) {
    // Opened only now, through what is already mounted, and again without
    // following links.
    UniqueFd target = open_exact(bind.path);
    if (!target) return failed("mount: open " + bind.path);
    if (::move_mount(bind.tree.get(), "", target.get(), "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0)
        return failed("mount: attach " + bind.path);
    return {};
}

}  // namespace

Step build_view(const BoxInstructions& box) {
    auto plan = plan_binds(box);
    if (!plan) return tl::unexpected(plan.error());
    auto& binds = plan->binds;
    for (auto& bind : binds)
        if (auto cloned = clone(bind); !cloned) return cloned;
    if (auto tmp = private_tmp(binds); !tmp) return tmp;
    if (auto world = set_attributes(AT_FDCWD, "/", 0, MOUNT_ATTR_RDONLY, "mount: read-only /"); !world) return world;
    if (plan->tmp_writable) {
        struct mount_attr attr {};
        attr.attr_clr = MOUNT_ATTR_RDONLY;
        if (::mount_setattr(AT_FDCWD, std::string(kTmp).c_str(), 0, &attr, sizeof attr) != 0)
            return failed("mount: writable private /tmp");
    }
    order(binds);
    for (const auto& bind : binds)
        if (auto attached = attach(bind); !attached) return attached;
    return {};
}

}  // namespace kvo::box
