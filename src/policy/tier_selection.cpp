// Which tier runs a phase. A policy that names hosts only ever runs at a tier
// that can enforce a host allowlist; a tier the host cannot deliver is
// refused, never silently replaced; the one fallback is announced.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "kvo/driver/host_probe.h"
#include "policy/policy.h"
#include "base/trim.h"

namespace tarn {

namespace {

using kvo::IsolationClaim;

// Not a warning; automatic_tier attaches it only when the container tier stands in for a
// supervised tier that does not resolve.
constexpr const char* kContainerNote = "using the container tier: this host cannot run the supervised tier";

// An unset isolation, or "auto" in any letter case with surrounding spaces trimmed (" Auto "
// counts), means the tier is chosen automatically.
bool chooses_automatically(const std::optional<std::string>& isolation) {
    if (!isolation) return true;
    std::string word(trim(*isolation));
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return word == "auto";
}

// The supervised tier's missing components are listed when the probe names any; the net = "host"
// remedy is offered only for the install phase, and only when its net is not already host.
TarnError allowlist_refusal(const Config& config, Phase phase, const std::vector<std::string>& missing) {
    std::string why = "tarn will not pretend to restrict egress it cannot restrict.";
    if (!missing.empty()) why += fmt::format("\n   the supervised tier needs:\n     - {}", fmt::join(missing, "\n     - "));
    const bool install_can_go_host = phase == Phase::Install && config.install.net != InstallNet::Host;
    const char* remedy = install_can_go_host
                             ? "Or set [install] net = \"host\" in tarn.toml to install with unrestricted network "
                               "access — a warned, recorded downgrade. Run `tarn doctor` for the full picture."
                             : "Or drop the network allowlist. Run `tarn doctor` for the full picture.";
    return TarnError::refused(fmt::format("this host cannot enforce a network allowlist for the {} phase", to_text(phase)),
                              std::move(why), fmt::format("{} {}", kSupervisedHelp, remedy));
}

// An empty allowlist makes the process tier enough. With hosts, the choice is supervised if it
// resolves, else container when an image is configured and resolves, else a refusal.
Result<TierChoice> automatic_tier(const Config& config, Phase phase, const kvo::Profile& profile,
                                  const TierHost& host) {
    if (profile.net_egress.empty()) return TierChoice{IsolationClaim::Process, std::nullopt};
    if (tier_available(IsolationClaim::Supervised, std::nullopt, host))
        return TierChoice{IsolationClaim::Supervised, std::nullopt};
    if (config.env.image && tier_available(IsolationClaim::Container, config.env.image, host))
        return TierChoice{IsolationClaim::Container, Note{kContainerNote, false}};
    return fail(allowlist_refusal(config, phase, supervisor_missing(host)));
}

// An explicit claim is taken as given, except that a claim ordered at or below process is refused
// when hosts are listed; whether the host can deliver it is left to resolution in plan_on.
Result<TierChoice> requested_tier(std::string_view requested, const kvo::Profile& profile) {
    auto claim = kvo::parse_isolation_claim(requested);
    if (!claim) return fail(claim.error());
    if (!profile.net_egress.empty() && *claim <= IsolationClaim::Process)
        return fail(TarnError::refused(
            fmt::format("[env] isolation = \"{}\" cannot enforce a network allowlist", trim(requested)),
            "the process tier's network is all-or-nothing: it can deny everything or allow everything, but it "
            "cannot restrict egress to named hosts",
            "use isolation = \"supervised\" (or \"container\" with an image), or drop the allowlist"));
    return TierChoice{*claim, std::nullopt};
}

}  // namespace

// Binds the library's per-claim host probe and its tier probes.
TierHost TierHost::current() { return TierHost{kvo::probe_host_for, kvo::host_tier_probes()}; }

// Writes the chosen claim into the profile, and the configured image only for container and
// microvm claims; on failure the profile is left untouched.
Result<TierChoice> choose_tier(const Config& config, Phase phase, kvo::Profile& profile, const TierHost& host) {
    auto choice = chooses_automatically(config.env.isolation) ? automatic_tier(config, phase, profile, host)
                                                              : requested_tier(*config.env.isolation, profile);
    if (!choice) return choice;
    profile.isolation = choice->claim;
    if (choice->claim == IsolationClaim::Container || choice->claim == IsolationClaim::Microvm)
        profile.image = config.env.image;
    return choice;
}

// Resolves a throwaway built-in profile, so availability reflects the tier and the host, not this
// phase's grants.
bool tier_available(IsolationClaim claim, const std::optional<std::string>& image, const TierHost& host) {
    auto probe = kvo::Profile::builtin("tarn-probe", claim);
    // The container tiers need an image to resolve at all.
    probe.image = image;
    return kvo::resolve(probe, host.facts(claim), host.probes).has_value();
}

std::vector<std::string> supervisor_missing() { return supervisor_missing(TierHost::current()); }

// An unset probe function means nothing to report and gives an empty list.
std::vector<std::string> supervisor_missing(const TierHost& host) {
    if (!host.probes.supervisor_missing) return {};
    return host.probes.supervisor_missing();
}

// The library's error text becomes the reason, and the remedy points to doctor.
TarnError explain_tier_failure(const kvo::KvoError& error, IsolationClaim claim, Phase phase) {
    return TarnError::refused(
        fmt::format("the {} phase cannot run at the {} tier on this host", to_text(phase), kvo::to_text(claim)),
        error.display(), "run `tarn doctor` to see what this host can enforce");
}

}  // namespace tarn
