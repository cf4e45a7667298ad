// The Linux process tier: a box built from namespaces, Landlock, seccomp and
// resource limits by kvo-box, a fresh single-threaded helper executable that
// lives beside the program using this library (or by a copy of that program
// running the same code, when it has no other thread yet).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/driver/command.h"
#include "kvo/driver/spawn.h"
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

// kvo-box waiting for its instructions on a socket: started ahead of them
// (prestart_box_helper) so that its start-up overlaps the tool's planning.
// One never handed a box sees the socket close and exits; the child is
// killed and reaped at the latest when this goes away.
class BoxHelper {
public:
    enum class Start : bool {
        Exec,
        // A tool with no thread yet saves kvo-box's exec and C library
        // start-up by starting a copy of itself that runs the same code.
        CopyWhenAlone,
    };
    static KvoResult<BoxHelper> start(Start how = Start::Exec);
    // Sends the instructions with the descriptors the box takes as its
    // standard input, output and error, its report pipe and, supervised,
    // its proxy channel. Once only.
    KvoResult<void> hand_over(std::string_view instructions, std::span<const int> fds);
    Child& child() { return child_; }

private:
    BoxHelper(Child child, UniqueFd channel) : child_(std::move(child)), channel_(std::move(channel)) {}

    Child child_;
    UniqueFd channel_;
};

// Starts the helper the next launch takes, unless one is already waiting.
// Call it once a box is likely to come; a failure here is not one: the
// launch starts its own helper and reports it.
void prestart_box_helper();

// A launch of kvo-box: the helper, the instructions it is to be sent, the
// pipe it reports a failed set-up step on and, when supervised, the channel
// the proxy listener comes back on, and the cgroups that hold the box to
// its ceilings. Keep it alive until the child has ended; destroying it
// removes the cgroups.
struct BoxLaunch {
    BoxHelper helper;
    std::string instructions;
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
KvoResult<ExecOutcome> run_launch(BoxLaunch& launch, const ResolvedPolicy& policy,
                                  const std::vector<std::string>& argv);
KvoResult<InteractiveOutcome> run_launch_interactive(BoxLaunch& launch, const std::vector<std::string>& argv);

KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& env);
// The session's exit code (130 when a signal ended it) and the ceilings it
// ran into.
KvoResult<InteractiveOutcome> run_interactive(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                               const std::vector<std::string>& argv, const EnvPairs& env);

}  // namespace kvo::linux_box
