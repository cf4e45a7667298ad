/*
 * Makes a git directory's hooks directory and config file read-only inside the box.
 * prepare_git_guard makes sure each exists with the right type and is not a symbolic link,
 * creating it empty when absent. bind_git_guard then binds each onto itself and remounts the bind
 * read-only. Both do hooks before config and stop at the first failure.
 */
#include "git_guard.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "kvo/unique_fd.h"

namespace kvo::box {

namespace {

Step ensure(const std::string& path, bool directory) {
    struct stat st {};
    // lstat does not follow a final link, so a symbolic link is seen as itself and refused.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return failed("git guard: " + path, ELOOP);
        if (directory != S_ISDIR(st.st_mode)) return failed("git guard: " + path, directory ? ENOTDIR : EISDIR);
        return {};
    }
    // Only absence leads to creation; any other lstat error is reported as it stands.
    if (errno != ENOENT) return failed("git guard: " + path);
    if (directory) {
        if (::mkdir(path.c_str(), 0755) != 0) return failed("git guard: create " + path);
        return {};
    }
    // O_EXCL with O_NOFOLLOW makes creation fail if anything appeared here since the lstat, rather
    // than opening or following it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return failed("git guard: create " + path);
    return {};
}

// A read-only bind of `path` onto itself. The remount must keep the flags
// the original mount is locked with (nosuid, nodev, noexec) or it fails.
Step read_only(const std::string& path) {
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("git guard: bind " + path);
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return failed("git guard: statvfs " + path);
    // For example, a source mount with nosuid and noexec gives bind, remount, read-only, nosuid
    // and noexec.
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (vfs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (vfs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    if (::mount(nullptr, path.c_str(), nullptr, flags, nullptr) != 0) return failed("git guard: read-only " + path);
    return {};
}

}  // namespace

Step prepare_git_guard(const std::string& git_dir) {
    if (auto done = ensure(git_dir + "/hooks", true); !done) return done;
    return ensure(git_dir + "/config", false);
}

Step bind_git_guard(const std::string& git_dir) {
    if (auto done = read_only(git_dir + "/hooks"); !done) return done;
    return read_only(git_dir + "/config");
}

}  // namespace kvo::box
