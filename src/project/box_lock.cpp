/*
 * Holds an install apart from runs and shells with a non-blocking flock on a lock file in the
 * project's state directory: exclusive for an install, shared for a run or shell. take opens or
 * creates the file, retries a lock call cut short by a signal, and turns contention into a refusal
 * worded for whichever side was turned away. The lock lasts while the BoxLock's descriptor stays
 * open, and O_CLOEXEC keeps it out of child processes.
 */
#include "project/box_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include <fmt/format.h>

namespace tarn {

namespace {

constexpr const char* kLockName = ".box.lock";

// `for_install` picks the message: the side that asked exclusively was blocked by any holder,
// while the shared side was blocked only by an install.
TarnError busy(const Project& project, bool for_install) {
    const auto root = kvo::display_path(project.root);
    if (for_install)
        return TarnError::refused(
            fmt::format("another tarn command is running in {}, so this install did not start", root),
            "a `tarn run`, `tarn shell` or install is active in this project. Code in a run box can write the files "
            "uv reads, and could change them between tarn's check and uv's read.",
            "finish the other command (leave the shell), then run this again");
    return TarnError::refused(fmt::format("an install is running in {}, so nothing was run", root),
                              "code started now could change the files that install is reading.",
                              "wait for the install to finish, then run this again");
}

}  // namespace

Result<BoxLock> BoxLock::take(const Project& project, int operation, bool for_install) {
    const auto path = project.state_dir / kLockName;
    // The state directory is out of every box's reach: no box can hold or
    // remove this lock.
    kvo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(TarnError::io(path, SysError::last()));
    // LOCK_NB makes a held lock fail at once instead of waiting, so a second command is refused
    // rather than queued behind the first.
    while (::flock(fd.get(), operation | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // EWOULDBLOCK means another process holds the lock in a mode that conflicts with the one
        // asked for.
        if (errno == EWOULDBLOCK) return fail(busy(project, for_install));
        return fail(TarnError::io(path, SysError::last()));
    }
    return BoxLock(std::move(fd));
}

Result<BoxLock> BoxLock::exclusive(const Project& project) { return take(project, LOCK_EX, true); }

Result<BoxLock> BoxLock::shared(const Project& project) { return take(project, LOCK_SH, false); }

}  // namespace tarn
