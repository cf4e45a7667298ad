#if defined(__linux__)

#include "driver/linux_probe.h"

#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>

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

namespace {

// The first integer in a /proc/sys file; nullopt when the file is absent.
std::optional<long> sysctl_value(const char* path) {
    std::ifstream in(path);
    long value = 0;
    if (!(in >> value)) return std::nullopt;
    return value;
}

bool has_sys_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_SYS_ADMIN / 32].effective & (1U << (CAP_SYS_ADMIN % 32))) != 0;
}

}  // namespace

bool box_namespaces_permitted() {
    if (::geteuid() == 0) return has_sys_admin();
    for (const char* limit : {"/proc/sys/user/max_user_namespaces", "/proc/sys/user/max_net_namespaces",
                              "/proc/sys/user/max_mnt_namespaces", "/proc/sys/user/max_pid_namespaces"})
        if (sysctl_value(limit).value_or(1) <= 0) return false;
    // Debian's switch for unprivileged user namespaces, and AppArmor's.
    if (sysctl_value("/proc/sys/kernel/unprivileged_userns_clone").value_or(1) == 0) return false;
    return sysctl_value("/proc/sys/kernel/apparmor_restrict_unprivileged_userns").value_or(0) == 0;
}

}  // namespace kvo::linux_probe

#endif
