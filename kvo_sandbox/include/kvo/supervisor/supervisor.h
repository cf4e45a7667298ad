// The supervised tier: the process tier whose only way out is a loopback
// proxy that admits the profile's egress allowlist. It refuses to run unless
// every part of that mediation stack is present on this host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kvo/error.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo::supervisor {

struct ComponentStatus {
    std::string name;
    std::optional<std::string> detail;
    bool present = false;
};

struct SupervisorCaps {
    std::vector<ComponentStatus> components;
    bool ready = false;  // every component present
    std::vector<std::string> missing() const;
};

// Computed once per process.
SupervisorCaps probe();
KvoResult<void> preflight();

KvoResult<ExecOutcome> run_supervised(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                                      const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                      bool interactive);

// The per-env copies of the agent's credential file, to be deleted when the
// credential proxy stands in for it.
std::vector<std::filesystem::path> cred_scrub_paths(const std::vector<HomeBind>& home_binds, AgentRuntime agent);

}  // namespace kvo::supervisor
