#include "syscall_filter.h"

#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iterator>

#include "syscall_filter_programs.h"

namespace kvo::box {

Step load_seccomp(bool unix_sockets) {
    // As libseccomp would load it: no flags; no_new_privs is already set.
    const auto load = [](const auto& program) {
        sock_fprog prog{static_cast<unsigned short>(std::size(program)), const_cast<sock_filter*>(program)};
        return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
    };
    if ((unix_sockets ? load(kFilterWithUnixSockets) : load(kFilterWithoutUnixSockets)) != 0)
        return failed("seccomp: load");
    return {};
}

}  // namespace kvo::box
