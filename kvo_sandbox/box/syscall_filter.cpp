#include "syscall_filter.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>

#include <seccomp.h>

#include "linux/syscall_rules.h"

namespace kvo::box {

namespace {

using Filter = std::unique_ptr<void, decltype(&seccomp_release)>;
using namespace syscall_rules;

// A rule for `name`; a call this architecture lacks needs none, unless the
// rule is `required`, whose absence from libseccomp's tables would leave a
// hole.
int rule(const Filter& f, uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> args = {},
         bool required = false) {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return required ? -ENOSYS : 0;
    return seccomp_rule_add_array(f.get(), action, nr, static_cast<unsigned>(args.size()),
                                  args.size() ? args.begin() : nullptr);
}

int add_rules(const Filter& f, bool unix_sockets) {
    int rc = 0;
    for (const char* name : kDenied) rc = rc ? rc : rule(f, SCMP_ACT_ERRNO(EPERM), name);
    for (const char* name : kUnimplemented) rc = rc ? rc : rule(f, SCMP_ACT_ERRNO(ENOSYS), name);
    for (unsigned long flag : kNamespaceFlags)
        rc = rc ? rc : rule(f, SCMP_ACT_ERRNO(EPERM), "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)});

    // Only the default execution domain: other personas switch off address
    // randomisation or change the syscall ABI. (One comparison per argument
    // is all a rule may hold, so the 0xffffffff query is refused too.)
    rc = rc ? rc : rule(f, SCMP_ACT_ERRNO(EPERM), "personality", {SCMP_A0(SCMP_CMP_NE, 0)});

    // The kernel reads ioctl's command as 32 bits: compare only those, or
    // TIOCSTI with a high bit set would slip past.
    for (unsigned long cmd : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)})
        rc = rc ? rc : rule(f, SCMP_ACT_ERRNO(EPERM), "ioctl", {SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffUL, cmd)});

    // Socket families: an allow-list. Everything above AF_INET6 (and any
    // value with high bits set) is refused, and so is every family below
    // it but AF_INET, AF_INET6 and, when asked, AF_UNIX.
    const uint32_t no_family = SCMP_ACT_ERRNO(EAFNOSUPPORT);
    rc = rc ? rc : rule(f, no_family, "socket", {SCMP_A0(SCMP_CMP_GT, AF_INET6)});
    for (int family = 0; family < AF_INET6; ++family) {
        if (family == AF_INET || (family == AF_UNIX && unix_sockets)) continue;
        rc = rc ? rc : rule(f, no_family, "socket", {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))});
    }
    for (const auto& call : kModeCalls)
        for (unsigned long bit : kSetIdBits) {
            const scmp_arg_cmp mode{call.mode_arg, SCMP_CMP_MASKED_EQ, bit, bit};
            if (call.flags_arg < 0) {
                rc = rc ? rc : rule(f, SCMP_ACT_ERRNO(EPERM), call.name, {mode}, true);
                continue;
            }
            for (unsigned long flag : kCreatingFlags) {
                const scmp_arg_cmp creating{static_cast<unsigned>(call.flags_arg), SCMP_CMP_MASKED_EQ, flag, flag};
                rc = rc ? rc : rule(f, SCMP_ACT_ERRNO(EPERM), call.name, {creating, mode}, true);
            }
        }
    return rc;
}

}  // namespace

Step load_seccomp(bool unix_sockets) {
    // Anything else is allowed; an unknown architecture (32-bit entry points
    // included) is killed, which is libseccomp's default.
    Filter filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
    if (!filter) return failed("seccomp: init", ENOMEM);
    if (int rc = add_rules(filter, unix_sockets); rc != 0) return failed("seccomp: rules", -rc);
    if (int rc = seccomp_load(filter.get()); rc != 0) return failed("seccomp: load", -rc);
    return {};
}

}  // namespace kvo::box
