#if defined(__linux__)

#include "driver/linux_probe.h"

#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif

namespace kvo::linux_probe {

std::uint32_t landlock_abi() {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<std::uint32_t>(abi) : 0;
}

bool seccomp_filter_available() {
    if (::prctl(PR_GET_SECCOMP) < 0) return false;
    // Asking whether a filter may return an errno succeeds only where filter
    // mode exists.
    std::uint32_t action = SECCOMP_RET_ERRNO;
    return ::syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

bool box_namespaces_available() {
    int flags = CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID;
    if (::geteuid() != 0) flags |= CLONE_NEWUSER;
    // Tried in a child that does nothing else: the namespaces must not touch
    // this process, and after fork in a threaded process only
    // async-signal-safe calls are allowed.
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(::unshare(flags) == 0 ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kvo::linux_probe

#endif
