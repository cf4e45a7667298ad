/*
 * Turns a phase's plan into a PhaseStatus. phase_status plans the phase with only the uv path set
 * and passes the result to phase_status_of. On a planner error that function keeps just the phase
 * name, a dash for network and the error text; otherwise it fills the tier, network, filtered
 * writable and readable paths, resource ceilings with enforcement notes, digest, secrets and
 * notes. Paths every box receives are dropped by exact string match against the fixed lists.
 * to_json writes an absent tier or digest as null and adds unavailable only when it is set.
 */
#include "cmd/phase_status.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/util.h"

namespace tarn::cmd {

namespace {

using kvo::IsolationClaim;

// Three hundred days: anything longer is no ceiling a person would set.
constexpr std::uint64_t kUnboundedSecs = 25920000;

// Appended after the host list whenever egress is limited to named hosts.
constexpr const char* kProxyNote =
    " (reached through tarn's allowlist proxy — a client that ignores HTTPS_PROXY gets no network at all)";

// Paths every box gets; listing them would bury the ones that matter.
constexpr std::array<std::string_view, 3> kQuietWrites = {"/dev/null", "/dev/zero", "$WORK"};
// Matched as exact strings: "/usr/lib" is not quiet just because "/usr" is.
constexpr std::array<std::string_view, 13> kQuietReads = {"/usr",  "/lib",  "/bin",      "/etc",      "/nix",
                                                          "/opt",  "/tmp",  "/sbin",     "/proc",     "/lib64",
                                                          "/dev/null", "/dev/zero", "/dev/urandom"};

template <size_t N>
bool is_quiet(const std::array<std::string_view, N>& quiet, std::string_view path) {
    return std::find(quiet.begin(), quiet.end(), path) != quiet.end();
}

// Up to the container tier a ceiling holds only where this host's cgroups
// hold the box to it (the resolved policy says which, and why not).
std::string unenforced(const Plan& plan, bool held, const std::string& why) {
    // Relies on the claim enum's order: any tier above Container counts as enforced whatever the
    // cgroup result. held means this host's cgroups do apply the limit, so no note is added.
    if (held || plan.policy.claim > IsolationClaim::Container) return "";
    if (plan.policy.claim == IsolationClaim::Workspace)
        return " (NOT enforced on this host: the workspace tier runs no box)";
    // For example, an unheld memory ceiling at the container tier with why "no memory controller"
    // gets " (NOT enforced on this host: no memory controller)".
    return why.empty() ? " (NOT enforced on this host)" : fmt::format(" (NOT enforced on this host: {})", why);
}

std::vector<std::pair<std::string, std::string>> resources(const Plan& plan) {
    const kvo::Profile& p = plan.policy.profile;
    const kvo::BoxLimits& held = plan.policy.limits;
    std::vector<std::pair<std::string, std::string>> out;
    // mem and procs appear only when the profile sets them, while wall is always listed, so the
    // order is mem, procs, wall as present.
    if (p.mem_bytes)
        out.emplace_back("mem", util::human_bytes(*p.mem_bytes) + unenforced(plan, held.memory, held.memory_detail));
    if (p.max_procs)
        out.emplace_back("procs", std::to_string(*p.max_procs) + unenforced(plan, held.procs, held.procs_detail));
    std::string wall = format_duration(p.wall_secs);
    // The run and shell phases get this note after the duration; other phases show the duration
    // alone.
    if (plan.phase == Phase::Run || plan.phase == Phase::Shell) wall += " (not enforced for run/shell — use cpu)";
    out.emplace_back("wall", std::move(wall));
    return out;
}

std::vector<std::string> writable(const Project& project, const Plan& plan) {
    std::vector<std::string> out;
    // The project itself comes first, and only when the plan leaves the workspace writable.
    if (!plan.workspace_read_only) out.push_back(util::sanitize(kvo::display_path(project.root)) + " (the project)");
    for (const auto& path : plan.policy.profile.fs_write)
        if (!is_quiet(kQuietWrites, path)) out.push_back(util::sanitize(path));
    return out;
}

std::vector<std::string> readable(const Project& project, const Plan& plan) {
    const std::string venv = kvo::display_path(project.venv_dir());
    const std::string root = kvo::display_path(project.root);
    std::vector<std::string> out;
    for (const auto& path : plan.policy.profile.fs_read) {
        if (is_quiet(kQuietReads, path)) continue;
        std::string shown = util::sanitize(path);
        // The comparison uses the display form of the venv and root against the raw profile path,
        // so only a path written exactly that way gets the label.
        if (path == venv) shown += " (the environment, read-only)";
        else if (path == root) shown += " (the project, read-only)";
        out.push_back(std::move(shown));
    }
    return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PhaseStatus& s) {
    // ordered_json keeps the resources in the order they were added, matching the prose.
    nlohmann::ordered_json resources = nlohmann::ordered_json::object();
    for (const auto& [key, value] : s.resources) resources[key] = value;
    j = {{"phase", s.phase},
         {"tier", s.tier ? nlohmann::ordered_json(*s.tier) : nullptr},
         {"network", s.network},
         {"writable", s.writable},
         {"readable", s.readable},
         {"resources", std::move(resources)},
         {"policy_digest", s.policy_digest ? nlohmann::ordered_json(*s.policy_digest) : nullptr},
         {"secrets", s.secrets},
         {"notes", s.notes}};
    // The key is written only on failure, so a successful status has no "unavailable" field.
    if (s.unavailable) j["unavailable"] = *s.unavailable;
}

PhaseStatus phase_status(const Project& project, Phase phase, const std::optional<std::filesystem::path>& uv) {
    return phase_status_of(project, phase, plan(project, phase, {.uv = uv}));
}

PhaseStatus phase_status_of(const Project& project, Phase phase, const Result<Plan>& planned) {
    PhaseStatus out;
    out.phase = std::string(to_text(phase));
    // On a planner error the vectors stay empty and tier and digest stay absent, which to_json
    // writes as null.
    if (!planned) {
        out.network = "—";
        out.unavailable = util::sanitize_multiline(planned.error().display());
        return out;
    }
    const Plan& p = *planned;
    out.tier = std::string(kvo::to_text(p.policy.claim));
    out.network = describe_net(p);
    out.writable = writable(project, p);
    out.readable = readable(project, p);
    out.resources = resources(p);
    out.policy_digest = p.digest;
    out.secrets = p.policy.profile.secrets;
    for (const auto& note : p.notes) out.notes.push_back(note.text);
    return out;
}

std::string describe_net(const Plan& plan) {
    const kvo::Profile& p = plan.policy.profile;
    // A non-empty egress list wins over net_mode, so named hosts are shown even if the mode is
    // Host.
    if (!p.net_egress.empty()) {
        std::vector<std::string> hosts;
        for (const auto& host : p.net_egress) hosts.push_back(util::sanitize(host));
        return fmt::format("{}{}", fmt::join(hosts, ", "), kProxyNote);
    }
    return p.net_mode == kvo::NetMode::Host ? "UNRESTRICTED" : "denied";
}

std::string format_duration(std::uint64_t seconds) {
    // Checked before the unit tests, so 25920000 seconds or more reads as unbounded. Otherwise the
    // largest whole unit is used: 7200 gives "2h", 120 gives "2m", 90 gives "90s", and 0 gives
    // "0h".
    if (seconds >= kUnboundedSecs) return "unbounded (wall = \"none\")";
    if (seconds % 3600 == 0) return fmt::format("{}h", seconds / 3600);
    if (seconds % 60 == 0) return fmt::format("{}m", seconds / 60);
    return fmt::format("{}s", seconds);
}

}  // namespace tarn::cmd
