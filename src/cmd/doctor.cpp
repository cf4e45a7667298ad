/*
 * Builds the doctor report in two halves. host_report copies the sandbox capability report,
 * together with what the supervised tier lacks, into a DoctorOutput. doctor then opens the project
 * without the trust guard and adds the uv tarn would use; when a project opened, it also plans the
 * install and run phases into one PhaseVerdict each. The result goes out through render_doctor or
 * the to_json overloads, and the exit status is 1 only when a phase verdict failed.
 */
#include "cmd/doctor.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "cmd/layout.h"
#include "cmd/phase_status.h"
#include "cli/entry.h"
#include "base/util.h"
#include "uv/uv.h"

namespace tarn::cmd {

namespace {


// "no " is padded to the width of "yes" so the columns after it line up.
const char* yes_no(bool yes) { return yes ? "yes" : "no "; }

std::string with_detail(bool yes, const std::string& detail) {
    // An empty detail prints the bare answer; otherwise the detail follows in parentheses after
    // two spaces, as in "yes  (detail)".
    return detail.empty() ? yes_no(yes) : fmt::format("{}  ({})", yes_no(yes), detail);
}

// A refused uv (inside the project, or a version manager's shim) is shown
// with its remedy.
std::string refused_uv(const TarnError& error) {
    auto text = "REFUSED — " + util::sanitize(error.display());
    if (auto hint = error.hint()) text += " (fix: " + util::sanitize(*hint) + ")";
    return text;
}

// A configured uv is only located, never run: it may be the project's own
// file. Otherwise the uv found is asked for its version.
std::optional<std::string> describe_uv(const Project* project) {
    // When the config names a uv, only its location is reported; that file is never executed here.
    if (project != nullptr && project->config.env.uv) {
        auto found = uv::find(*project);
        if (!found) return refused_uv(found.error());
        return util::sanitize(kvo::display_path(*found)) + " (configured; not executed here)";
    }
    auto found = uv::find_for(project != nullptr ? &project->config : nullptr);
    if (!found) {
        // A uv that is simply absent yields no value (NOT FOUND in prose, null in JSON) rather
        // than a refusal; any other lookup error is shown with its reason and remedy.
        if (found.error().as<TarnError::UvMissing>() != nullptr) return std::nullopt;
        return refused_uv(found.error());
    }
    auto version = uv::version(*found);
    // A failed version query also yields no value, so it looks the same as a missing uv.
    if (!version) return std::nullopt;
    return util::sanitize(*version);
}

std::vector<PhaseVerdict> verdicts(const Project& project) {
    const auto uv = uv::find(project);
    // A failed uv lookup does not stop the report: the phases are still planned without a uv path,
    // and any resulting error appears in their verdicts.
    const std::optional<stdfs::path> uv_path = uv ? std::optional(*uv) : std::nullopt;
    std::vector<PhaseVerdict> out;
    for (const Phase phase : {Phase::Install, Phase::Run})
        out.push_back(phase_verdict(phase, plan(project, phase, {.uv = uv_path})));
    return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const TierStatus& t) {
    j = {{"tier", t.tier}, {"available", t.available}};
    // note is left out of the object when absent rather than written as null.
    if (t.note) j["note"] = *t.note;
}

void to_json(nlohmann::ordered_json& j, const PhaseVerdict& v) {
    j = {{"phase", v.phase}, {"ok", v.ok}, {"detail", v.detail}};
}

void to_json(nlohmann::ordered_json& j, const DoctorOutput& o) {
    j = {{"os", o.os},
         {"mechanism", o.mechanism},
         {"strongest_tier", o.strongest_tier},
         {"syscall_filter", o.syscall_filter},
         {"memory_limit", o.memory_limit},
         {"process_limit", o.process_limit},
         {"memory_limit_detail", o.memory_limit_detail},
         {"process_limit_detail", o.process_limit_detail},
         {"egress_allowlist", o.egress_allowlist},
         {"tiers", o.tiers},
         {"supervised_missing", o.supervised_missing},
         {"uv", o.uv ? nlohmann::ordered_json(*o.uv) : nullptr},
         {"verdicts", o.verdicts}};
}

DoctorOutput host_report(const kvo::CapabilitiesReport& report, std::vector<std::string> supervised_missing) {
    DoctorOutput out;
    out.os = report.os;
    out.mechanism = report.mechanism;
    out.strongest_tier = report.strongest;
    out.syscall_filter = report.syscall_filter;
    // The box of the process and supervised tiers is what the ceilings hold.
    out.memory_limit = report.host.limits.memory;
    out.process_limit = report.host.limits.procs;
    out.memory_limit_detail = report.host.limits.memory_detail;
    out.process_limit_detail = report.host.limits.procs_detail;
    // Egress counts as enforceable when the supervised tier lacks nothing; otherwise the
    // capability report's own flag decides.
    out.egress_allowlist = supervised_missing.empty() || report.egress_allowlist;
    for (const auto& row : report.tiers) {
        // The workspace tier is left out of the tier list.
        if (row.claim == kvo::to_text(kvo::IsolationClaim::Workspace)) continue;
        // A tier is available when it is supported and its verification is anything other than No.
        out.tiers.push_back({row.claim, row.supported && row.verified != kvo::Verified::No, row.note});
    }
    out.supervised_missing = std::move(supervised_missing);
    return out;
}

PhaseVerdict phase_verdict(Phase phase, const Result<Plan>& planned) {
    // A failed plan gives a failing verdict whose detail is the error's sanitized text; a
    // successful one reads "<tier> tier, network <net>".
    if (!planned) return {std::string(to_text(phase)), false, util::sanitize_multiline(planned.error().display())};
    return {std::string(to_text(phase)), true,
            fmt::format("{} tier, network {}", kvo::to_text(planned->policy.claim), describe_net(*planned))};
}

void render_doctor(const DoctorOutput& o, std::ostream& out) {
    out << top_line("host", fmt::format("{} ({})", o.os, o.mechanism)) << top_line("uv", o.uv.value_or("NOT FOUND"));
    out << "\nenforcement\n"
        << "  syscall filter    " << yes_no(o.syscall_filter) << "\n  memory limits     "
        << with_detail(o.memory_limit, o.memory_limit_detail) << "\n  process limits    "
        << with_detail(o.process_limit, o.process_limit_detail) << "\n  egress allowlist  "
        << yes_no(o.egress_allowlist) << '\n';
    out << "\nisolation tiers\n";
    for (const auto& t : o.tiers) {
        // Tier names are padded to 20 columns, and phase names to 9 below, so the yes/no answers
        // line up.
        out << fmt::format("  {:<20} {}", t.tier, yes_no(t.available));
        if (t.note) out << "  (" << *t.note << ')';
        out << '\n';
    }
    if (!o.supervised_missing.empty()) {
        out << "\nthe supervised tier is unavailable because:\n";
        for (const auto& item : o.supervised_missing) out << "  - " << item << '\n';
        out << "  " << wrap(fmt::format("Installs need it to restrict egress to package registries. {} Without it, set [install] net = "
                                   "\"host\" to install with unrestricted network access — warned and recorded.",
                                   kSupervisedHelp),
                       74, 2) << '\n';
    }
    // The project section is left out when no project was opened, since verdicts is then empty.
    if (o.verdicts.empty()) return;
    out << "\nthis project\n";
    for (const auto& v : o.verdicts) out << fmt::format("  {:<9} {} {}\n", v.phase, yes_no(v.ok), v.detail);
}

Result<int> doctor(const Ctx& ctx) {
    auto output = host_report(kvo::capabilities_report(), supervisor_missing());
    // Doctor answers for the host even where there is no project.
    const auto project = ctx.project_unchecked();
    // Failing to open the project is not an error for doctor; the host half is reported anyway.
    const Project* opened = project ? &*project : nullptr;
    // Only a warning: doctor still reports on a project whose policy is wider than the baseline,
    // where guarded commands would refuse.
    if (opened != nullptr) ctx.warn_if_untrusted(*opened);
    output.uv = describe_uv(opened);
    if (opened != nullptr) output.verdicts = verdicts(*opened);
    if (auto shown = ctx.emit(output, render_doctor); !shown) return fail(shown.error());
    const bool all_ok =
        std::all_of(output.verdicts.begin(), output.verdicts.end(), [](const PhaseVerdict& v) { return v.ok; });
    // all_of is true on an empty list, so without a project doctor exits 0.
    return all_ok ? 0 : 1;
}

}  // namespace tarn::cmd
