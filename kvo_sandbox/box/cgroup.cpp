/*
 * Puts the box's processes into the tool's cgroups: the calling thread joins each v1 tasks file,
 * and init starts inside the v2 cgroup through a directory descriptor, or by plain fork when there
 * is none. That descriptor must be opened before /sys is hidden.
 */
#include "cgroup.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "kvo/unique_fd.h"

namespace kvo::box {

Step join_cgroups(const BoxInstructions& box) {
    for (const auto& tasks : box.cgroup_tasks) {
        UniqueFd fd(::open(tasks.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return failed("cgroup: open " + tasks);
        // "0" is the writing thread itself.
        if (::write(fd.get(), "0", 1) != 1) return failed("cgroup: join " + tasks);
    }
    return {};
}

tl::expected<UniqueFd, BoxFailure> open_init_cgroup(const BoxInstructions& box) {
    // An empty descriptor here is what makes start_init fall back to fork.
    if (box.init_cgroup.empty()) return UniqueFd();
    UniqueFd dir(::open(box.init_cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return failed("cgroup: open " + box.init_cgroup);
    return dir;
}

// The keeper is single-threaded, so a raw clone3 without glibc's fork
// bookkeeping leaves the child as usable as fork would.
tl::expected<pid_t, BoxFailure> start_init(const UniqueFd& init_cgroup, const BoxInstructions& box) {
    if (!init_cgroup) {
        const pid_t child = ::fork();
        if (child < 0) return failed("fork init");
        return child;
    }
    clone_args args{};
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    // The kernel takes the target cgroup as a directory descriptor; SIGCHLD as the exit signal
    // lets the parent reap init as it would a forked child.
    args.cgroup = static_cast<std::uint64_t>(init_cgroup.get());
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child < 0) return failed("cgroup: start init in " + box.init_cgroup);
    return static_cast<pid_t>(child);
}

}  // namespace kvo::box
