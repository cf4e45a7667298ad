// Kernel facts of a Linux host.
#pragma once

#include <cstdint>

namespace kvo::linux_probe {

// The Landlock ABI version the kernel offers; 0 when Landlock is unavailable.
std::uint32_t landlock_abi();

// The kernel supports seccomp filter mode.
bool seccomp_filter_available();

// The namespaces the box needs (user unless root, network, mount, pid) can
// be created here.
bool box_namespaces_available();

}  // namespace kvo::linux_probe
