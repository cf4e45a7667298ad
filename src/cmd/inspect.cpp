// Inspection commands: they read policy and state, and run nothing.
#include <ostream>

#include <fmt/format.h>

#include "cmd/handlers.h"

namespace tarn::cmd {

namespace {

// config is the display form of the project's config path.
struct TrustOutput {
    std::string config;
    std::vector<std::string> accepted;  // empty when the policy already matched
};

void to_json(nlohmann::ordered_json& j, const TrustOutput& o) {
    j = {{"config", o.config}, {"accepted", o.accepted}};
}

void render_trust(const TrustOutput& o, std::ostream& out) {
    if (o.accepted.empty()) {
        out << "nothing to accept — " << o.config << " already matches what tarn recorded\n";
        return;
    }
    out << fmt::format("accepted {} widening(s) in {}:\n", o.accepted.size(), o.config);
    for (const auto& change : o.accepted) out << "  + " << change << '\n';
}

}  // namespace

Result<int> trust(const Ctx& ctx) {
    auto project = ctx.project_unchecked();
    if (!project) return fail(project.error());
    auto snapshot = project->policy_snapshot();
    // The verdict is taken against the same snapshot that is recorded below, so what is reported
    // and what is accepted cannot differ.
    auto verdict = project->verdict_against(snapshot);
    TrustOutput output{kvo::display_path(project->config_path), {}};
    // Only a Widened verdict fills accepted. Any other verdict leaves it empty and is shown as
    // already matching.
    if (auto* widened = std::get_if<Verdict::Widened>(&verdict.kind)) output.accepted = std::move(widened->widenings);
    // The snapshot is recorded even when nothing widened, and before output, so a printing failure
    // still leaves it accepted.
    if (auto recorded = project->record_snapshot(snapshot); !recorded) return fail(recorded.error());
    if (auto shown = ctx.emit(output, render_trust); !shown) return fail(shown.error());
    return 0;
}

}  // namespace tarn::cmd
