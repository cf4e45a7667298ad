// The Linux process tier: a box built from namespaces, Landlock, seccomp and
// resource limits by kvo-box, a fresh single-threaded helper executable that
// lives beside the program using this library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kvo/driver/command.h"
#include "kvo/error.h"
#include "kvo/linux/cgroup.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"
#include "kvo/unique_fd.h"

namespace kvo::linux_box {

struct BoxOptions {
    bool interactive = false;
    // A supervised box: its only way out is a proxy listener on this port of
    // its own loopback, handed back on `BoxLaunch::proxy_channel`.
    std::optional<std::uint16_t> proxy_port;
};

// A launch of kvo-box: the command, the instructions it reads on descriptor
// 3, the pipe it reports a failed set-up step on (descriptor 4) and, when
// supervised, the channel the proxy listener comes back on (descriptor 5),
// and the cgroups that hold the box to its ceilings. Keep it alive until the
// child has ended; destroying it removes the cgroups.
struct BoxLaunch {
    Command command;
    UniqueFd instructions;
    UniqueFd report;
    UniqueFd report_for_child;
    UniqueFd proxy_channel;
    UniqueFd proxy_channel_for_child;
    std::optional<cgroup::BoxCgroup> cgroup;
};

// kvo-box: beside the program using this library, or in
// <prefix>/libexec/tarn; never looked up on PATH.
KvoResult<std::filesystem::path> box_helper();

KvoResult<BoxLaunch> build_confined_command(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                                            const std::vector<std::string>& argv, const EnvPairs& env,
                                            const BoxOptions& options);
// Runs a prepared launch: captured under the profile's deadline, or owning
// the terminal. A set-up step kvo-box reports failing is the run's error;
// the outcome says which ceilings the box ran into.
KvoResult<ExecOutcome> run_launch(const BoxLaunch& launch, const ResolvedPolicy& policy,
                                  const std::vector<std::string>& argv);
KvoResult<InteractiveOutcome> run_launch_interactive(const BoxLaunch& launch, const std::vector<std::string>& argv);

KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& env);
// The session's exit code (130 when a signal ended it) and the ceilings it
// ran into.
KvoResult<InteractiveOutcome> run_interactive(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                               const std::vector<std::string>& argv, const EnvPairs& env);

}  // namespace kvo::linux_box
