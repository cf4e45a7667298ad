// Kernel facts of a Linux host.
#pragma once

#include <cstdint>

namespace kvo::linux_probe {

// The Landlock ABI version the kernel offers; 0 when Landlock is unavailable.
std::uint32_t landlock_abi();

// The kernel supports seccomp filter mode.
bool seccomp_filter_available();

// The namespaces the box needs (user unless root, network, mount, pid) can
// be created here: tried for real in a child process.
bool box_namespaces_available();

// The kernel's settings do not forbid those namespaces. Read from /proc and
// capget, without a child: the box itself reports a namespace it could not
// create, so this only has to catch the hosts that say no up front.
bool box_namespaces_permitted();

}  // namespace kvo::linux_probe
