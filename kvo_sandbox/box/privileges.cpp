/*
 * Applies the box's resource limits and strips its privileges before exec. apply_limits sets the
 * optional file-size and CPU limits and always sets core size to zero. drop_privileges clears the
 * bounding set up to the kernel's highest capability, then the ambient set, then the thread's own
 * sets, and sets no_new_privs last.
 */
#include "privileges.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "kvo/unique_fd.h"

namespace kvo::box {

namespace {

Step limit(int resource, rlim_t value, const char* step) {
    struct rlimit lim {value, value};
    if (::setrlimit(resource, &lim) != 0) return failed(step);
    return {};
}

// The running kernel's highest capability, which may be above the one
// these headers know. Read with plain system calls: this runs in the
// command's process just before it execs.
int last_capability() {
    const UniqueFd fd(::open("/proc/sys/kernel/cap_last_cap", O_RDONLY | O_CLOEXEC));
    char text[16] = {};
    // Falls back to the header's CAP_LAST_CAP when the file cannot be read or holds zero or less;
    // the buffer keeps one byte for the terminator.
    if (!fd || ::read(fd.get(), text, sizeof text - 1) <= 0) return CAP_LAST_CAP;
    const int last = std::atoi(text);
    return last > 0 ? last : CAP_LAST_CAP;
}

}  // namespace

Step apply_limits(const BoxInstructions& box) {
    if (box.fsize_bytes)
        if (auto done = limit(RLIMIT_FSIZE, *box.fsize_bytes, "rlimit: fsize"); !done) return done;
    if (box.cpu_secs)
        if (auto done = limit(RLIMIT_CPU, *box.cpu_secs, "rlimit: cpu"); !done) return done;
    return limit(RLIMIT_CORE, 0, "rlimit: core");
}

Step drop_privileges() {
    const int last = last_capability();
    for (int cap = 0; cap <= last; ++cap)
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return failed("capabilities: bounding set");
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return failed("capabilities: ambient");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // With pid 0 and all-zero data, capset empties the calling thread's effective, permitted and
    // inheritable sets.
    if (::syscall(SYS_capset, &header, data) != 0) return failed("capabilities: capset");
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no_new_privs");
    return {};
}

}  // namespace kvo::box
