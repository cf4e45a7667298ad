// The planner: one sandbox policy per phase of a project. Each phase starts
// from the library's base profile, is widened by exactly what it needs and
// narrowed by the credential denies; then a tier that can enforce it is
// chosen and the policy is proved deliverable before anything runs.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"
#include "kvo/secrets/broker.h"
#include "project/project.h"

namespace tarn {

enum class Phase { Provision, Install, Run, Shell };
std::string_view to_text(Phase phase);

// What the caller adds for one invocation. Every member has a default, so
// callers name only what they set ({.uv = path}).
struct PlanOptions {
    std::vector<std::string> allow_net{};  // --allow-net hosts (run and shell)
    std::optional<stdfs::path> workdir{};  // install: a staging copy to run in
    std::optional<stdfs::path> uv{};       // granted read access
    bool in_place = false;                 // install: resolve in the project itself
    // run: the command is this coding agent, whose API credential the
    // sandbox keeps outside the box.
    std::optional<kvo::AgentRuntime> agent{};
};

struct Note {
    std::string text;
    bool warning = false;
    bool operator==(const Note&) const = default;
};

struct Plan {
    kvo::ResolvedPolicy policy;
    std::string workdir;
    kvo::EnvPairs env;
    std::string digest;
    std::vector<Note> notes;
    bool workspace_read_only = false;
    Phase phase = Phase::Run;
};

// A phase's profile before a tier is chosen for it.
struct PhaseProfile {
    kvo::Profile profile;
    std::string workdir;
    kvo::EnvPairs env;
    std::vector<Note> notes;
    bool workspace_read_only = false;
};

// The host facts and tier probes tier selection reads.
struct TierHost {
    std::function<kvo::HostCaps(kvo::IsolationClaim)> facts;
    kvo::TierProbes probes;

    // This host, as the sandbox library probes it (once per process).
    static TierHost current();
};

// The phase's plan on this host.
Result<Plan> plan(const Project& project, Phase phase, const PlanOptions& options);
Result<Plan> plan_on(const Project& project, Phase phase, const PlanOptions& options, const TierHost& host);

Result<PhaseProfile> build_phase_profile(const Project& project, Phase phase, const PlanOptions& options);
void grant_read(kvo::Profile& profile, const std::optional<stdfs::path>& path);
void grant_write(kvo::Profile& profile, std::initializer_list<stdfs::path> paths);
// One tarn.toml filesystem grant as profile text, or the refusal of a grant
// that reaches tarn's own state or cache.
Result<std::string> user_grant(const Project& project, std::string_view entry);
std::string system_path();
// Every directory any phase's box may write, named for the user: the project
// root, tarn's state and cache directories, and each write grant tarn.toml
// adds. Plans nothing and creates nothing.
std::vector<kvo::secrets_broker::BoxWritable> box_writable(const Project& project);
// A policy path as the host will see it: "~" expanded, then canonical when
// the path exists. Relative texts (placeholders such as "$REPO/...") are
// returned as they are.
stdfs::path resolve_policy_path(std::string_view text);

// The claim for the profile's network needs, with the fallback note when
// there is one; the claim is stored in the profile.
struct TierChoice {
    kvo::IsolationClaim claim = kvo::IsolationClaim::Process;
    std::optional<Note> note;
};
Result<TierChoice> choose_tier(const Config& config, Phase phase, kvo::Profile& profile, const TierHost& host);
// Whether a throw-away profile with that claim (and image) resolves on the host.
bool tier_available(kvo::IsolationClaim claim, const std::optional<std::string>& image, const TierHost& host);
// Why the supervised tier can be unusable on a macOS host, for the refusal
// and for doctor.
inline constexpr const char* kSupervisedHelp =
    "On macOS the supervised tier needs only macOS's own Seatbelt (`sandbox-exec`) and the ability to bind loopback "
    "— nothing to install. An unusable tier here means something on this machine is blocking one of them (an MDM "
    "profile, or a security agent); the component list above names which.";

std::vector<std::string> supervisor_missing();
std::vector<std::string> supervisor_missing(const TierHost& host);
TarnError explain_tier_failure(const kvo::KvoError& error, kvo::IsolationClaim claim, Phase phase);
// Refuses a working directory that holds a location the policy denies.
Status check_workdir(std::string_view workdir, const std::vector<std::string>& fs_deny);

}  // namespace tarn
