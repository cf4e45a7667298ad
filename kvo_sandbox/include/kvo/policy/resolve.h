// Policy resolution: a profile is validated as a whole, then checked against
// what this host can enforce. The library never downgrades a claim by itself
// and never hands out a policy it cannot enforce.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvo/error.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo {

// The host facts resolution reads.
struct HostCaps {
    std::string os{};                      // "macos", "linux", ...
    std::optional<std::string> podman{};   // present when rootless Podman is usable
    std::optional<std::string> microvm{};  // present when the microVM runtime is usable
    std::uint32_t landlock = 0;            // Landlock ABI version, 0 = none
    bool userns = false;                   // unprivileged user namespaces
    bool seccomp = false;
    bool seatbelt = false;  // Seatbelt is usable
    BoxLimits limits{};     // what a process or supervised box is held to
    BoxLimits container_limits{};  // what rootless Podman holds a container to
};

// The tier probes resolution consults beyond the host facts. Each tier owns
// and caches its probe; a probe that is not set refuses the claim it serves.
struct TierProbes {
    // The Seatbelt probe's message, if it gave one.
    std::function<std::optional<std::string>()> seatbelt_detail;
    // Names of the supervised tier's missing components; empty when ready.
    std::function<std::vector<std::string>()> supervisor_missing;
    // Why the microVM runtime cannot be used.
    std::function<std::string()> microvm_unavailable_detail;
    // Translates net_egress into the microVM runtime's egress rules.
    std::function<KvoResult<void>(const std::vector<std::string>&)> microvm_egress_rules;
};

KvoResult<void> validate_profile(const Profile& profile);
KvoResult<void> validate_private_paths(const std::vector<PrivatePath>& private_paths);
KvoResult<ResolvedPolicy> resolve(const Profile& profile, const HostCaps& host, const TierProbes& probes);

// The refusal of the microvm claim on a host without a usable runtime.
KvoError microvm_unavailable(std::string_view detail);

// True for the variables that point a client at the egress proxy, compared
// ASCII case-insensitively.
bool is_proxy_wiring_var(std::string_view name);

// "4G", "512m", "10" (bytes); the product must fit 64 bits.
KvoResult<std::uint64_t> parse_mem(std::string_view text);
// "30m", "2h", "90s", "90" (seconds); lower-case units only.
KvoResult<std::uint64_t> parse_wall(std::string_view text);

// An empty tools list allows everything; otherwise argv0 or its base name
// must be listed.
KvoResult<void> check_tool_allowlist(const Profile& profile, std::string_view argv0);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The whole environment of a confined command: the env_pass variables the
// host has set (as valid text), then the extras, which win. Nothing else.
std::map<std::string, std::string> apply_env_allowlist(const std::vector<std::string>& env_pass,
                                                       const EnvPairs& extras);

// The injected pairs plus IS_SANDBOX=1 for the agent profiles, unless the
// pairs or env_pass already name it.
EnvPairs augment_injected_env(const Profile& profile, EnvPairs injected);

// Agent configuration that exists and must stay read-only inside the box.
std::vector<std::filesystem::path> config_lock_paths(const std::filesystem::path& home,
                                                     const std::optional<std::filesystem::path>& workdir);

// Joins relative to root, creating the missing directories on the way (and
// the leaf when create_leaf is set); refuses to pass through a symbolic link
// or a non-directory.
KvoResult<std::filesystem::path> create_dirs_within(const std::filesystem::path& root, std::string_view relative,
                                                    bool create_leaf);

// A new directory "{tmp}/{prefix}-{16 hex digits}" with mode 0700, named from
// OS entropy; the caller removes it.
KvoResult<std::filesystem::path> private_scratch_dir(std::string_view prefix);

// Digests of the policies that passed the process-tier self-test.
class VerifiedPolicySet {
public:
    bool contains(const std::string& digest) const;
    void insert(std::string digest);

private:
    mutable std::mutex mutex_;
    std::set<std::string> digests_;
};

// The process-wide set; it only grows.
VerifiedPolicySet& verified_policies();

}  // namespace kvo
