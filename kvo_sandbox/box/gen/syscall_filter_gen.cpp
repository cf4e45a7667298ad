// kvo-syscall-filter-gen: compiles the box's system-call filter to BPF at
// build time and prints it as a header for kvo-box. The filter depends only
// on the rules and the architecture, so every box loads the same program:
// compiling it in each box cost a box half a millisecond before its command
// could start.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/filter.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <seccomp.h>

#include "kvo/unique_fd.h"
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

// The filter as BPF: libseccomp writes it to a descriptor, and a pipe
// holds it whole (some hundred instructions against the pipe's 64 KiB).
std::vector<sock_filter> compile(bool unix_sockets) {
    // Anything else is allowed; an unknown architecture (32-bit entry points
    // included) is killed, which is libseccomp's default.
    Filter filter(seccomp_init(SCMP_ACT_ALLOW), seccomp_release);
    if (!filter) return {};
    if (add_rules(filter, unix_sockets) != 0) return {};
    int ends[2];
    if (::pipe(ends) != 0) return {};
    const kvo::UniqueFd read_end(ends[0]);
    kvo::UniqueFd write_end(ends[1]);
    if (seccomp_export_bpf(filter.get(), write_end.get()) != 0) return {};
    write_end.reset();
    std::vector<sock_filter> program(BPF_MAXINSNS + 1);
    const ssize_t n = ::read(read_end.get(), program.data(), program.size() * sizeof(sock_filter));
    if (n <= 0 || n % sizeof(sock_filter) != 0 || static_cast<size_t>(n) > BPF_MAXINSNS * sizeof(sock_filter))
        return {};
    program.resize(static_cast<size_t>(n) / sizeof(sock_filter));
    return program;
}

bool print(const char* name, const std::vector<sock_filter>& program) {
    if (program.empty()) return false;
    std::printf("inline constexpr sock_filter %s[] = {\n", name);
    for (const auto& i : program) std::printf("    {0x%x, %u, %u, 0x%x},\n", i.code, i.jt, i.jf, i.k);
    std::printf("};\n");
    return true;
}

}  // namespace
}  // namespace kvo::box

int main() {
    using namespace kvo::box;
    std::printf("// Generated at build time by kvo-syscall-filter-gen: the box's system-call\n"
                "// filter as BPF, without and with UNIX sockets.\n"
                "#pragma once\n\n#include <linux/filter.h>\n\nnamespace kvo::box {\n\n");
    if (!print("kFilterWithoutUnixSockets", compile(false)) || !print("kFilterWithUnixSockets", compile(true))) {
        std::fprintf(stderr, "kvo-syscall-filter-gen: libseccomp could not compile the filter\n");
        return 1;
    }
    std::printf("\n}  // namespace kvo::box\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}
