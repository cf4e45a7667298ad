#include "kvo/driver/host_probe.h"

#include <fmt/format.h>

#include "kvo/container/container.h"
#include "kvo/microvm/launch.h"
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
    // Not tried for real on every command: a box that cannot create its
    // namespaces says so and refuses the command.
    caps.userns = linux_probe::box_namespaces_permitted();
#else
#error "the sandbox library supports macOS and Linux hosts"
#endif
    return caps;
}

const HostCaps& kernel_facts() {
    static const HostCaps caps = probe_kernel_facts();
    return caps;
}

// The kernel facts and the runtimes of the tiers that start one: probing a
// runtime starts it, so only the claims that need one pay for it.
const HostCaps& full_facts() {
    static const HostCaps caps = [] {
        HostCaps full = kernel_facts();
        if (container::probe_for_run()) {
            full.podman = "rootless podman";
            full.container_limits = container::limits_held();
        }
        if (const auto runtime = microvm::probe())
            full.microvm = fmt::format("msb {}.{}", runtime->version.major, runtime->version.minor);
        return full;
    }();
    return caps;
}

}  // namespace

HostCaps probe_host_for(IsolationClaim claim) {
    if (claim <= IsolationClaim::Supervised) return kernel_facts();
    return full_facts();
}

HostCaps probe_host_live(IsolationClaim claim) {
    HostCaps caps = probe_host_for(claim);
#if defined(__linux__)
    caps.userns = linux_probe::box_namespaces_available();
#endif
    return caps;
}

TierProbes host_tier_probes() {
    TierProbes probes;
    probes.seatbelt_detail = [] { return seatbelt::probe().detail; };
    probes.supervisor_missing = [] { return supervisor::probe().missing(); };
    probes.microvm_unavailable_detail = [] { return microvm::unavailable_detail(); };
    probes.microvm_egress_rules = [](const std::vector<std::string>& rules) -> KvoResult<void> {
        if (auto tokens = microvm::egress_rule_tokens(rules); !tokens) return tl::unexpected(tokens.error());
        return {};
    };
    return probes;
}

}  // namespace kvo
