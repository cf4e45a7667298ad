// Claim checks: a claim this host cannot enforce is refused with the reason,
// never downgraded.
#include <fmt/format.h>

#include "kvo/policy/resolve.h"
#include "support/metadata_failure.h"

namespace kvo {

namespace {

// Used when a probe callback that a claim check needs was not supplied; this is an internal error,
// not a gap in the host.
tl::unexpected<KvoError> probe_missing(std::string_view probe) {
    return tl::unexpected(KvoError::internal(fmt::format("resolution was given no {} probe", probe)));
}

// Collects every failing reason instead of stopping at the first, so one refusal lists them all.
// The OS must be exactly "macos" or "linux"; any other value gives a single reason that names it.
std::vector<std::string> process_reasons(const Profile& p, const HostCaps& host, const TierProbes& probes) {
    std::vector<std::string> reasons;
    if (host.os == "macos") {
        if (!host.seatbelt) {
            // A missing probe and an empty result both fall back to the fixed detail text.
            const auto detail = probes.seatbelt_detail ? probes.seatbelt_detail() : std::nullopt;
            reasons.push_back("macOS Seatbelt is not usable: " + detail.value_or("Seatbelt unavailable"));
        }
    } else if (host.os == "linux") {
        if (host.landlock == 0)
            reasons.emplace_back(
                "Landlock LSM unavailable (kernel <5.13, or compiled out / not in the active LSM list — common on "
                "WSL2)");
        if (!host.seccomp) reasons.emplace_back("seccomp-bpf unavailable");
        // User namespaces are required only when the network is denied; with host network their
        // absence adds no reason.
        if (p.net_mode == NetMode::Deny && !host.userns)
            reasons.emplace_back("unprivileged user namespaces unavailable (required for net.mode=deny)");
    } else {
        reasons.push_back(fmt::format(
            "isolation=process needs Linux (Landlock+seccomp) or macOS (Seatbelt); this host is {}", host.os));
    }
    return reasons;
}

KvoResult<void> check_process(const Profile& p, const HostCaps& host, const TierProbes& probes) {
    const auto reasons = process_reasons(p, host, probes);
    if (reasons.empty()) return {};
    // Each reason becomes its own "  - " line; two reasons give two bullet lines.
    return metadata_failure(fmt::format(
        "isolation claim 'process' cannot be satisfied on this host — refusing (kvo never silently downgrades):\n"
        "  - {}\nRe-request a weaker claim (--isolation workspace) or fix the host.",
        fmt::join(reasons, "\n  - ")));
}

KvoResult<void> check_supervised(const TierProbes& probes) {
    // The probe must be supplied, and an empty list from it means nothing is missing.
    if (!probes.supervisor_missing) return probe_missing("supervisor");
    const auto missing = probes.supervisor_missing();
    if (missing.empty()) return {};
    std::string lines;
    for (const auto& name : missing) lines += "\n  - " + name;
    return metadata_failure(fmt::format(
        "isolation claim 'supervised' cannot be satisfied on this host — refusing (kvo never claims untrusted-code "
        "containment it cannot deliver). Missing:{}\nRe-request a weaker claim (--isolation process|workspace), or "
        "run on a host with the full stack (see docs/supervisor-design.md).",
        lines));
}

KvoResult<void> check_container(const Profile& p, const HostCaps& host) {
    // The image is checked before Podman, so a host without Podman still reports the missing image
    // first.
    if (!p.image)
        return metadata_failure(fmt::format(
            "isolation claim 'container' requires a base image — pass `--image <img>`, set a repo default "
            "`[container] image = \"…\"` in .kvo/env.toml, or set `container.image` in profile '{}' (e.g. your "
            "toolchain image)",
            p.name));
    if (!host.podman)
        return metadata_failure(
            "isolation claim 'container' requires rootless Podman on PATH; Docker and rootful Podman are "
            "intentionally not accepted in this Linux/WSL backend — install/configure rootless podman, or re-request "
            "--isolation workspace/process");
    return {};
}

// Always refuses, whatever the profile or host.
KvoResult<void> check_hardened_container() {
    return metadata_failure(fmt::format(
        "isolation claim '{}' requires an external backend adapter that this build does not ship yet (rollout §11 "
        "phase 4) — use workspace, process, container, or supervised",
        to_text(IsolationClaim::HardenedContainer)));
}

// Checks run in this order: image, runtime availability, egress rules through the probe, then auth
// grants. Any auth grant at all refuses the profile, and the message lists each grant's host.
KvoResult<void> check_microvm(const Profile& p, const HostCaps& host, const TierProbes& probes) {
    if (!p.image)
        return metadata_failure(fmt::format(
            "isolation claim 'microvm' requires a base image — pass `--image <img>`, set a repo default "
            "`[container] image = \"…\"` in .kvo/env.toml, or set `container.image` in profile '{}' (the microvm "
            "tier boots the same OCI images the container tier runs)",
            p.name));
    if (!host.microvm) {
        if (!probes.microvm_unavailable_detail) return probe_missing("microVM runtime");
        return tl::unexpected(microvm_unavailable(probes.microvm_unavailable_detail()));
    }
    if (!probes.microvm_egress_rules) return probe_missing("microVM egress rule");
    // The egress probe's own error is passed on unchanged.
    if (auto ok = probes.microvm_egress_rules(p.net_egress); !ok) return ok;
    if (p.auth.empty()) return {};
    std::vector<std::string_view> hosts;
    for (const auto& grant : p.auth) hosts.push_back(grant.host);
    // The credential proxy listens on the host's loopback, which a microVM
    // cannot reach.
    return metadata_failure(fmt::format(
        "profile '{}' declares authenticated-egress grants ({}), which the microvm tier cannot route yet: the "
        "credential proxy listens on the host's loopback and a microVM has its own. Use --isolation "
        "container|supervised for this profile, or drop the `[[profile.{}.auth]]` grants (fail-closed).",
        p.name, fmt::join(hosts, ", "), p.name));
}

// Workspace needs nothing from the host; only process and microvm use both the host caps and the
// probes.
KvoResult<void> check_claim(const Profile& p, const HostCaps& host, const TierProbes& probes) {
    switch (p.isolation) {
        case IsolationClaim::Workspace: return {};
        case IsolationClaim::Process: return check_process(p, host, probes);
        case IsolationClaim::Supervised: return check_supervised(probes);
        case IsolationClaim::Container: return check_container(p, host);
        case IsolationClaim::HardenedContainer: return check_hardened_container();
        case IsolationClaim::Microvm: return check_microvm(p, host, probes);
    }
    // A value outside the enum is refused like the hardened-container claim.
    return check_hardened_container();
}

}  // namespace

// The detail becomes the message's single bullet line.
KvoError microvm_unavailable(std::string_view detail) {
    return KvoError::metadata(fmt::format(
        "isolation claim 'microvm' cannot be satisfied on this host — refusing (kvo never silently downgrades):\n"
        "  - {}\nRe-request a weaker claim (--isolation container|supervised|process), or run on a host with "
        "virtualization enabled.",
        detail));
}

// Validates the profile before checking the claim, so a malformed profile is reported even on a
// host that could not meet the claim. The result copies the profile and starts with signal-level
// audit capture.
KvoResult<ResolvedPolicy> resolve(const Profile& profile, const HostCaps& host, const TierProbes& probes) {
    if (auto ok = validate_profile(profile); !ok) return tl::unexpected(ok.error());
    if (auto ok = check_claim(profile, host, probes); !ok) return tl::unexpected(ok.error());
    ResolvedPolicy policy;
    policy.claim = profile.isolation;
    policy.profile = profile;
    policy.audit.capture = AuditCapture::Signal;
    // Only these claims run in the Linux box, which the host's cgroups hold
    // to its memory and process ceilings.
    if (policy.claim == IsolationClaim::Process || policy.claim == IsolationClaim::Supervised)
        policy.limits = host.limits;
    // Container takes its own separate ceilings; workspace, hardened-container and microvm leave
    // limits at their default.
    if (policy.claim == IsolationClaim::Container) policy.limits = host.container_limits;
    return policy;
}

}  // namespace kvo
