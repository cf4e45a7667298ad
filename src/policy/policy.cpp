// plan(): a phase's profile, its tier, and the proof that this host can
// deliver it, before any command starts. A refused plan changes nothing.
#include "policy/policy.h"

#include "kvo/driver/run_driver.h"

namespace tarn {

// Shell is handled after the switch so that every path returns text; these words are also what
// secret phase lists are matched against.
std::string_view to_text(Phase phase) {
    switch (phase) {
        case Phase::Provision: return "provision";
        case Phase::Install: return "install";
        case Phase::Run: return "run";
        case Phase::Shell: break;
    }
    return "shell";
}

// Plans against the probed current host; plan_on accepts any TierHost.
Result<Plan> plan(const Project& project, Phase phase, const PlanOptions& options) {
    return plan_on(project, phase, options, TierHost::current());
}

// The order matters: choose_tier writes the claim and image into the profile before validation and
// resolution read them, the workdir check sees the final deny list, and a resolution failure is
// reworded for its tier and phase.
Result<Plan> plan_on(const Project& project, Phase phase, const PlanOptions& options, const TierHost& host) {
    auto built = build_phase_profile(project, phase, options);
    if (!built) return fail(built.error());
    kvo::Profile& profile = built->profile;
    auto choice = choose_tier(project.config, phase, profile, host);
    if (!choice) return fail(choice.error());
    if (auto valid = kvo::validate_profile(profile); !valid) return fail(valid.error());
    if (auto ok = check_workdir(built->workdir, profile.fs_deny); !ok) return fail(ok.error());

    auto resolved = kvo::resolve(profile, host.facts(choice->claim), host.probes);
    if (!resolved) return fail(explain_tier_failure(resolved.error(), choice->claim, phase));
    resolved->workspace_read_only = built->workspace_read_only;
    // A claim whose launch does not verify itself gets a test execution here, so an undeliverable
    // policy fails before any command starts.
    if (!kvo::launch_verifies_itself(resolved->claim))
        if (auto tested = kvo::verify_exec(*resolved); !tested) return fail(tested.error());
    auto digest = resolved->digest();
    if (!digest) return fail(digest.error());

    // The tier's fallback note comes last, after the phase's own notes.
    if (choice->note) built->notes.push_back(std::move(*choice->note));
    return Plan{std::move(*resolved), std::move(built->workdir), std::move(built->env), std::move(*digest),
                std::move(built->notes),  built->workspace_read_only, phase};
}

}  // namespace tarn
