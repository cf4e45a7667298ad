// What this host can enforce, probed once per process and never refreshed:
// the probes start external programs or child processes, and planning must
// see the same facts every time it asks.
#pragma once

#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo {

// A copy of the cached host facts suited to the claim.
HostCaps probe_host_for(IsolationClaim claim);

// The same facts with the namespaces tried for real in a child process, for
// the reports that must not take the kernel's settings on trust.
HostCaps probe_host_live(IsolationClaim claim);

// The tier probes resolution consults, wired to the tiers of this build.
TierProbes host_tier_probes();

}  // namespace kvo
