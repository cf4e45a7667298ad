// The container tier: the command runs in a throw-away rootless Podman
// container with a read-only root, no capabilities, no new privileges and the
// workspace at /work. Podman is an outside program: this tier builds its
// command line, runs it and reads its status and output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kvo/error.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo::container {

// Podman's own name for the host as a container sees it. Here it names the
// box's own loopback, where the egress proxy's listener is.
inline constexpr std::string_view kGateway = "host.containers.internal";
// The proxy's port on the box's own loopback (the namespace is fresh).
inline constexpr std::uint16_t kProxyPort = 3128;

struct Runtime {
    std::string bin = "podman";
    bool rootless = false;
};

// The podman found first on PATH, identified well enough to tell when it
// was replaced.
struct Fingerprint {
    std::filesystem::path path;
    std::uint64_t mtime = 0;  // seconds since the epoch
    std::uint64_t size = 0;
};

bool version_ok();
// Rootless Podman, asked now.
std::optional<Runtime> probe_uncached();
// Once per process, from the cache file while the podman it names is unchanged.
std::optional<Runtime> probe();
// Uncached when KVO_NO_PROBE_CACHE is set.
std::optional<Runtime> probe_for_run();
std::optional<Fingerprint> podman_fingerprint();
// "$XDG_RUNTIME_DIR/kvo/podman-probe.json"; none without XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> probe_cache_path();
std::optional<Runtime> read_probe_cache(const std::filesystem::path& path);
// Failures are ignored: the cache only saves a probe.
void write_probe_cache(const std::filesystem::path& path, const Runtime& runtime);

// The memory and process ceilings this host's rootless Podman holds a
// container to, each with why not when it does not.
BoxLimits limits_held();
// The capability report's words for them.
std::string limits_note(const HostCaps& host);

// Proxy: egress through the allowlist proxy. Credential: the box's one way
// out is the credential-injecting proxy, which stands in for an agent's
// host credential.
enum class Network : std::uint8_t { None, Host, Proxy, Credential };
enum class Terminal : std::uint8_t { No, Interactive, InteractiveTty };

// The observation shim of an interactive run: the script mounted over the
// image's shells and the host directory it spools into.
struct ShimPlan {
    std::filesystem::path script;
    std::filesystem::path spool;
};

struct RunRequest {
    Runtime runtime;
    std::filesystem::path workspace;
    std::string image;
    std::string name;
    Network network = Network::None;
    // With a proxy: the namespace the box joins, holding only loopback and
    // the proxy's listener.
    std::filesystem::path netns;
    std::vector<std::string> argv;
    EnvPairs forwarded;  // names on the command line, values in Podman's environment
    Terminal terminal = Terminal::No;
    std::optional<ShimPlan> shim;
    std::optional<std::filesystem::path> managed_settings;
    // Git paths inside the workspace, mounted read-only over themselves.
    std::vector<std::filesystem::path> git_paths;
    // The seccomp profile file (seccomp_profile) in the tier directory.
    std::optional<std::filesystem::path> seccomp;
};

// Podman's whole command line, program first. A mount that protects
// something (agent configuration, git, binds) whose path holds a ',' refuses
// the run; the optional spool, inbox and managed-settings mounts are left
// out instead.
KvoResult<std::vector<std::string>> build_run_argv(const ResolvedPolicy& policy, const RunRequest& request);

// workspace/relative when it is a regular file (not a link) inside the
// workspace: its canonical path.
std::optional<std::filesystem::path> agent_config_mount_source(const std::filesystem::path& workspace,
                                                               const std::filesystem::path& relative);

// The shim script, rendered for the fixed in-box paths.
std::string shim_script();

// The seccomp profile Podman loads for the box, as JSON: the Linux box's
// refusals (set-id bits, namespaces, tracing, terminal injection).
std::string seccomp_profile(bool unix_sockets);

// `tier_dir`: a private directory of the project's state for the scratch
// files (shim, spool, managed settings).
KvoResult<ExecOutcome> run(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                           const std::vector<std::string>& argv, const EnvPairs& extra_env,
                           const std::filesystem::path& tier_dir);
KvoResult<InteractiveOutcome> run_interactive(const ResolvedPolicy& policy, const std::filesystem::path& workspace,
                                              const std::vector<std::string>& argv, const EnvPairs& extra_env,
                                              const std::optional<std::string>& managed_settings,
                                              const std::filesystem::path& tier_dir);

}  // namespace kvo::container
