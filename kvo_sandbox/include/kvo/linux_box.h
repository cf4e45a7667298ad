// The Linux process tier: a box built from namespaces, Landlock, seccomp and
// resource limits by kvo-box, a fresh single-threaded helper executable that
// lives beside the program using this library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kvo/command.h"
#include "kvo/error.h"
#include "kvo/resolve.h"
#include "kvo/sandbox_policy.h"
#include "kvo/unique_fd.h"

namespace kvo::linux_box {

// A launch of kvo-box: the command, the instructions it reads on descriptor
// 3 and the pipe it reports a failed set-up step on (descriptor 4). Keep it
// alive until the child has ended, then ask `setup_failure`.
struct BoxLaunch {
    Command command;
    UniqueFd instructions;
    UniqueFd report;
    UniqueFd report_for_child;
};

KvoResult<BoxLaunch> build_confined_command(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                                            const std::vector<std::string>& argv, const EnvPairs& env,
                                            bool interactive);
// What kvo-box reported, as the error of the run; nothing when the command
// started.
KvoResult<void> setup_failure(const BoxLaunch& launch, const std::vector<std::string>& argv);

KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& env);
// The session's exit code; 130 when a signal ended it.
KvoResult<int> run_interactive(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                               const std::vector<std::string>& argv, const EnvPairs& env);

}  // namespace kvo::linux_box
