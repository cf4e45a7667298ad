/*
 * Builds the capabilities report for a host. The kernel tiers are judged by resolving and
 * self-testing a builtin probe profile, while the container-style tiers are judged only from what
 * the host probe found. Tiers are pushed in a fixed order: Workspace, Process, Supervised,
 * Container, HardenedContainer, Microvm. Later code reads tiers[1] and tiers[2] by that order, and
 * the strongest claim and the egress flag are derived from these results.
 */
#include "kvo/driver/capabilities.h"

#include "kvo/container/container.h"
#include "kvo/driver/host_probe.h"
#include "kvo/driver/run_driver.h"

namespace kvo {

namespace {

std::string mechanism_of(const std::string& os) {
    // Any OS other than "linux" or "macos" gets "none".
    if (os == "linux") return "landlock+seccomp";
    if (os == "macos") return "seatbelt";
    return "none";
}

std::optional<std::string> kernel_tier_note(IsolationClaim claim, const HostCaps& host) {
    // Only macOS Process and Supervised tiers carry a note.
    if (host.os != "macos") return std::nullopt;
    if (claim == IsolationClaim::Process) return "Seatbelt (no syscall filter, no memory cap)";
    if (claim == IsolationClaim::Supervised) return "Seatbelt + host allowlist proxy (no syscall filter)";
    return std::nullopt;
}

// Supported when a probe profile resolves; verified when it resolves again
// and its self-test passes.
ClaimSupport kernel_tier(IsolationClaim claim, const HostCaps& host) {
    const auto probe = Profile::builtin("probe", claim);
    const auto probes = host_tier_probes();
    // Support needs only a successful resolve; the second resolve's profile is what verify_exec
    // runs, so a tier is verified only when it resolves and its self-test passes.
    const bool supported = resolve(probe, host, probes).has_value();
    const auto again = resolve(probe, host, probes);
    const bool verified = again && verify_exec(*again);
    return ClaimSupport{std::string(to_text(claim)), kernel_tier_note(claim, host),
                        verified ? Verified::Yes : Verified::No, supported};
}

bool is_verified(const ClaimSupport& row) { return row.verified == Verified::Yes; }

}  // namespace

CapabilitiesReport capabilities_report_from(const HostCaps& host) {
    CapabilitiesReport report;
    report.os = host.os;
    report.mechanism = mechanism_of(host.os);
    // The filter is reported only on Linux with seccomp present, whatever the tiers say.
    report.syscall_filter = host.os == "linux" && host.seccomp;
    report.host = host;
    for (const auto claim : {IsolationClaim::Workspace, IsolationClaim::Process, IsolationClaim::Supervised})
        report.tiers.push_back(kernel_tier(claim, host));
    // Index 2 is Supervised by the loop's order.
    const bool supervised_verified = is_verified(report.tiers[2]);
    // Supported whenever Podman was found; never self-tested here, hence NotApplicable.
    report.tiers.push_back({std::string(to_text(IsolationClaim::Container)),
                            host.podman ? "profile needs container.image; " + container::limits_note(host)
                                        : "needs rootless Podman + profile container.image",
                            Verified::NotApplicable,
                            host.podman.has_value()});
    // Always reported unsupported in this build.
    report.tiers.push_back({std::string(to_text(IsolationClaim::HardenedContainer)),
                            "external backend (not in this build)", Verified::NotApplicable, false});
    report.tiers.push_back({std::string(to_text(IsolationClaim::Microvm)),
                            host.microvm ? "profile needs container.image"
                                         : "needs microsandbox `msb` + host virtualization + profile container.image",
                            Verified::NotApplicable, host.microvm.has_value()});

    IsolationClaim strongest = IsolationClaim::Workspace;
    // Precedence is microvm, then Podman, then verified Supervised, then verified Process, with
    // Workspace as the fallback even when unverified. A host with Podman and a verified Supervised
    // tier reports Container.
    if (host.microvm) strongest = IsolationClaim::Microvm;
    else if (host.podman) strongest = IsolationClaim::Container;
    else if (supervised_verified) strongest = IsolationClaim::Supervised;
    else if (is_verified(report.tiers[1])) strongest = IsolationClaim::Process;
    report.strongest = std::string(to_text(strongest));
    // A verified supervised tier enforces the allowlist on Linux as well as
    // on macOS: its box reaches nothing but the proxy.
    report.egress_allowlist = host.podman || host.microvm || supervised_verified;
    return report;
}

// Probes the live host up to the Microvm claim so every tier's facts are gathered.
CapabilitiesReport capabilities_report() { return capabilities_report_from(probe_host_live(IsolationClaim::Microvm)); }

}  // namespace kvo
