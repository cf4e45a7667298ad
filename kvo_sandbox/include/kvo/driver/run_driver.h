// The run driver: the single door through which a command starts under a
// resolved policy. It checks the command, prepares its environment and hands
// it to the tier the policy's claim names; the workspace tier it runs itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kvo/driver/command.h"
#include "kvo/driver/spawn.h"
#include "kvo/error.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo {

// Bytes a captured run keeps at each end of a stream; what lies between is
// counted in the outcome, not kept.
inline constexpr std::size_t kCapturedEdgeBytes = 524288;

// `tier_dir` is where the container and microVM tiers keep their scratch
// files: a directory of the project's state, created 0700 by the caller;
// empty: those tiers refuse.

// A captured run: the two ends of its output kept, the profile's wall-clock
// deadline kills the whole process group.
KvoResult<ExecOutcome> run_with_env(const ResolvedPolicy& policy, const std::filesystem::path& workdir,
                                    const std::vector<std::string>& argv, const EnvPairs& injected,
                                    const std::filesystem::path& tier_dir = {});

// A run that owns the terminal, without a deadline. `managed_settings` is for
// the container and microVM tiers.
KvoResult<InteractiveOutcome> run_interactive(const ResolvedPolicy& policy, const std::filesystem::path& workdir,
                                              const std::vector<std::string>& argv, const EnvPairs& injected,
                                              const std::optional<std::string>& managed_settings,
                                              const std::filesystem::path& tier_dir = {});

// Starts the command with standard input on the null device, drains its
// output to the end on two threads (keeping each stream's two ends), and
// kills its process group once `wall_secs` have passed. `argv` names the
// command in messages; with `pid_file` the child's pid is written there.
KvoResult<ExecOutcome> wait_with_deadline(const Command& command, std::uint64_t wall_secs,
                                          const std::vector<std::string>& argv,
                                          const std::optional<std::filesystem::path>& pid_file);

// The same for a child started otherwise (kvo-box, which is handed its
// descriptors over a socket): `out` and `err` are the read ends of its
// output pipes, and the deadline counts from `start`.
KvoResult<ExecOutcome> wait_captured(Child& child, UniqueFd out, UniqueFd err, std::uint64_t wall_secs,
                                     std::chrono::steady_clock::time_point start);

// Starts what the next box's launch can do ahead (on Linux: start kvo-box,
// which walks /etc for what a box of root keeps closed and then waits for
// its instructions), so that it overlaps the caller's planning. Call it
// early, once a box is to come.
void prefetch_box_launch();

// The process-tier self-test: runs `true` under the policy once per policy
// digest per process. Other claims pass without running anything.
KvoResult<void> verify_exec(const ResolvedPolicy& resolved);

// Whether a launch under `claim` proves the tier works before the command
// runs, so that planning need not run the self-test first: the Linux box
// reports each set-up step (namespaces, mounts, Landlock, seccomp, exec)
// and refuses the command with the self-test's refusal when one fails.
// Seatbelt cannot tell a profile it failed to apply from the command's own
// failure, so on macOS the self-test stays.
bool launch_verifies_itself(IsolationClaim claim);

}  // namespace kvo
