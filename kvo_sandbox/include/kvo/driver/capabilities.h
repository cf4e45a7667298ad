// The report of what this host can enforce, tier by tier, as `tarn doctor`
// shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvo/policy/resolve.h"

namespace kvo {

enum class Verified : std::uint8_t { Yes, No, NotApplicable };

struct ClaimSupport {
    std::string claim;  // text form
    std::optional<std::string> note;
    Verified verified = Verified::NotApplicable;
    bool supported = false;
};

struct CapabilitiesReport {
    std::string os;
    std::string mechanism;  // "landlock+seccomp", "seatbelt" or "none"
    bool syscall_filter = false;
    bool egress_allowlist = false;
    std::string strongest;  // text form of the strongest claim delivered
    std::vector<ClaimSupport> tiers;
    HostCaps host;
};

// Resolves a probe profile per claim against `host`; the process row also
// runs the process-tier self-test.
CapabilitiesReport capabilities_report_from(const HostCaps& host);

// The report for this host's full facts.
CapabilitiesReport capabilities_report();

}  // namespace kvo
