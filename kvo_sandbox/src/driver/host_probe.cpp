#include "kvo/driver/host_probe.h"

#include "kvo/seatbelt/launch.h"
#include "kvo/supervisor/supervisor.h"
#include "driver/linux_probe.h"
#include "kvo/linux/cgroup.h"

namespace kvo {

namespace {

HostCaps probe_kernel_facts() {
    HostCaps caps;
#if defined(__APPLE__)
    caps.os = "macos";
    const auto seatbelt = seatbelt::probe();
    caps.seatbelt = seatbelt.present && seatbelt.applies;
#elif defined(__linux__)
    caps.os = "linux";
    caps.limits = cgroup::host_support().limits;
    caps.landlock = linux_probe::landlock_abi();
    caps.seccomp = linux_probe::seccomp_filter_available();
    caps.userns = linux_probe::box_namespaces_available();
#else
#error "the sandbox library supports macOS and Linux hosts"
#endif
    return caps;
}

const HostCaps& kernel_facts() {
    static const HostCaps caps = probe_kernel_facts();
    return caps;
}

}  // namespace

// The container and microVM tiers are not in this build, so there is no
// runtime to probe for them: every claim gets the kernel facts, with
// `podman` and `microvm` absent.
HostCaps probe_host_for([[maybe_unused]] IsolationClaim claim) { return kernel_facts(); }

TierProbes host_tier_probes() {
    TierProbes probes;
    probes.seatbelt_detail = [] { return seatbelt::probe().detail; };
    probes.supervisor_missing = [] { return supervisor::probe().missing(); };
    probes.microvm_unavailable_detail = [] { return std::string("the microVM tier is not in this build"); };
    return probes;
}

}  // namespace kvo
