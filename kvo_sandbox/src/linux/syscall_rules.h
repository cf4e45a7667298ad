// The system calls a box may not make, shared by the Linux box's seccomp
// filter and the container tier's seccomp profile for Podman, so that both
// tiers refuse the same things.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

namespace kvo::syscall_rules {

// Denied outright with EPERM.
constexpr const char* kDenied[] = {
    "ptrace", "process_vm_readv", "process_vm_writev", "kcmp", "pidfd_getfd", "perf_event_open", "bpf",
    "userfaultfd", "keyctl", "add_key", "request_key", "mount", "umount2", "pivot_root", "chroot", "unshare",
    "setns", "io_uring_setup", "io_uring_enter", "io_uring_register", "open_by_handle_at", "name_to_handle_at",
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load", "reboot", "swapon", "swapoff",
    "settimeofday", "clock_settime", "clock_adjtime", "adjtimex", "syslog", "acct", "quotactl", "lookup_dcookie",
    "vhangup",
};

// ENOSYS so that libc and tools fall back to the calls we can inspect
// (clone3 hides its flags in memory; the new mount API is mount by another name).
// openat2 keeps its mode in a struct the filter cannot read, so that the
// set-id rules below see every file-creating open.
constexpr const char* kUnimplemented[] = {
    "clone3", "openat2", "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount", "fspick", "mount_setattr",
};

constexpr unsigned long kNamespaceFlags[] = {CLONE_NEWNS,  CLONE_NEWUTS, CLONE_NEWIPC,    CLONE_NEWUSER,
                                             CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWCGROUP, 0x00000080 /* NEWTIME */};

// No set-id bits anywhere, the project included: a set-id program the box
// writes would run with its owner's privileges for whoever starts it next.
// Each call that sets a mode, with the argument that carries it and, for
// open, the flags argument that makes it create a file.
struct ModeCall {
    const char* name;
    unsigned mode_arg;
    int flags_arg = -1;
};
constexpr ModeCall kModeCalls[] = {
    {"chmod", 1}, {"fchmod", 1},   {"fchmodat", 2}, {"fchmodat2", 2},   {"creat", 1},     {"mkdir", 1},
    {"mkdirat", 2}, {"mknod", 1}, {"mknodat", 2},  {"open", 2, 1},      {"openat", 3, 2},
};
constexpr unsigned long kSetIdBits[] = {S_ISUID, S_ISGID};
constexpr unsigned long kCreatingFlags[] = {O_CREAT, __O_TMPFILE};

}  // namespace kvo::syscall_rules
