// The microvm tier: the profile's OCI image booted as a microVM by `msb`,
// with the policy's mounts, limits and network rules, the environment in a
// preload script, and the VM removed however the run ends. `tier_dir` is a
// private directory of the caller's where the scratch files go.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kvo/driver/command.h"
#include "kvo/error.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo::microvm {

// Output captured; the runtime's own timeout is the profile's wall_secs,
// and 10 s later the run is ended from here.
KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& extra_env,
                           const std::filesystem::path& tier_dir);

// Inherited streams, a terminal when both standard input and output are
// one; the result is the exit code, or 130 when a signal ended the runtime.
KvoResult<std::int32_t> run_interactive(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                                        const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                        const std::optional<std::string>& managed_settings,
                                        const std::filesystem::path& tier_dir);

// Starts the runtime (its own session, standard input on the null device,
// output drained) and kills it once `wall_secs` plus 10 s have passed.
KvoResult<ExecOutcome> wait_vm(Command command, std::uint64_t wall_secs, const std::vector<std::string>& argv);

}  // namespace kvo::microvm
