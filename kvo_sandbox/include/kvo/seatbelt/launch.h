// Launching a command under macOS Seatbelt: the profile goes to a private
// 0600 file, private paths become symlinks (macOS has no bind mounts), and
// the child runs sandbox-exec with a scrubbed environment and resource
// limits. A host where Seatbelt does not apply is refused, never run
// unconfined.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvo/driver/command.h"
#include "kvo/error.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"
#include "kvo/seatbelt/profile.h"

namespace kvo::seatbelt {

// The only launcher the public entry points use; nothing can change it.
inline constexpr const char* kSandboxExec = "/usr/bin/sandbox-exec";

struct SeatbeltCaps {
    std::optional<std::string> detail;  // why Seatbelt cannot be used
    bool present = false;               // the launcher is a regular file
    bool applies = false;               // the self-test profile confined /usr/bin/true
};

// A launcher and what its probe found. The entry points without one use
// kSandboxExec and the cached probe; tests name a stand-in launcher.
struct Launcher {
    std::filesystem::path path;
    SeatbeltCaps caps;
};

// The cached probe of kSandboxExec, computed once per process.
SeatbeltCaps probe();
SeatbeltCaps probe_uncached();
SeatbeltCaps probe_uncached(const std::filesystem::path& launcher);

// The profile file of one launch; dropping it removes the file and then its
// private directory.
class ProfileFile {
public:
    explicit ProfileFile(std::filesystem::path path) : path_(std::move(path)) {}
    ProfileFile(ProfileFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ProfileFile& operator=(ProfileFile&& other) noexcept;
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;
    ~ProfileFile() { remove(); }

    const std::filesystem::path& path() const { return path_; }

private:
    void remove() noexcept;
    std::filesystem::path path_;
};

// Options for a launch by the run driver or the supervised tier: `home`
// from this process's HOME.
SeatbeltOptions launch_options(bool interactive, std::vector<std::uint16_t> proxy_ports = {});

// A prepared launch. Keep all three until the child has exited: dropping the
// ProfileFile deletes the profile.
struct ConfinedLaunch {
    Command command;
    SeatbeltPlan plan;
    ProfileFile profile_file;
};

KvoResult<ConfinedLaunch> build_confined_command(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                                                 const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                                 const SeatbeltOptions& options);
KvoResult<ConfinedLaunch> build_confined_command(const Launcher& launcher, const ResolvedPolicy& policy,
                                                 const std::filesystem::path& workspace,
                                                 const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                                 const SeatbeltOptions& options);

// A captured run under the profile's wall-clock deadline.
KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& extra_env,
                           const SeatbeltOptions& options);
KvoResult<ExecOutcome> run(const Launcher& launcher, const ResolvedPolicy& policy,
                           const std::filesystem::path& workspace, const std::vector<std::string>& argv,
                           const EnvPairs& extra_env, const SeatbeltOptions& options);

// A session on the inherited terminal; 130 when a signal ended it.
KvoResult<std::int32_t> run_interactive(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                                        const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                        const SeatbeltOptions& options);
KvoResult<std::int32_t> run_interactive(const Launcher& launcher, const ResolvedPolicy& policy,
                                        const std::filesystem::path& workspace,
                                        const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                        const SeatbeltOptions& options);

}  // namespace kvo::seatbelt
