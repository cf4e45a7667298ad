/*
 * Implements the Ctx methods that open a project and guard its policy. project_unchecked locates
 * the project from --project or the working directory, creates its state directories and prints
 * orientation notes and the .venv warning on err. project then adds guard_trust_snapshot, which
 * compares the policy on disk with the recorded baseline and either records it or refuses it with
 * text built by widening_list. warn_if_untrusted is the non-failing form for commands that only
 * report, and print_json serializes a result for emit.
 */
#include "cmd/ctx.h"

#include <unistd.h>

#include <fmt/format.h>

#include "cli/entry.h"

namespace tarn {

namespace {

using kvo::display_path;

// "{intro}", one "    + {widening}" line each, then "  {closing}".
std::string widening_list(std::string_view intro, const std::vector<std::string>& widenings,
                          std::string_view closing) {
    // Intro "X", widenings {"a", "b"} and closing "C" give the lines "X", "    + a", "    + b" and
    // "  C"; with no widenings only the intro and closing remain.
    std::string text(intro);
    for (const auto& w : widenings) text += "\n    + " + w;
    return text + "\n  " + std::string(closing);
}

constexpr const char* kTrustHint = "read the settings above; if they are what you want, run `tarn trust` to accept them";

Result<std::filesystem::path> working_directory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // The error code's value is taken as an errno and reported against "." because the directory
    // itself could not be named.
    if (ec) return fail(TarnError::io(".", SysError::from_errno(ec.value())));
    return cwd;
}

bool is_regular(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload turns a missing file or a failed stat into false instead of an
    // exception.
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

TarnError widened_error(const std::vector<std::string>& widenings) {
    return TarnError::refused(
        "this project's policy grants more than tarn recorded, so nothing was run",
        widening_list("the policy on disk is wider than the one you last accepted:", widenings,
                      "tarn.toml and pyproject.toml both live in your project, which your code can write — so a "
                      "change neither you nor your tools made is worth looking at before running anything."),
        "if you made this change, run `tarn trust` to accept it; if you did not, inspect those files and your recent "
        "dependencies first");
}

Result<Project> Ctx::project_unchecked() const {
    // cwd is filled only when no --project was given, and orientation notes need it, so they
    // appear only in that case.
    std::optional<std::filesystem::path> cwd;
    if (!project_dir) {
        auto here = working_directory();
        if (!here) return fail(here.error());
        cwd = std::move(*here);
    }
    auto project = Project::discover(project_dir ? *project_dir : *cwd);
    if (!project) return project;
    // State directories exist before the project is returned, so handlers may rely on them.
    if (auto made = project->ensure_dirs(); !made) return fail(made.error());
    // Notes are skipped in JSON mode, unlike the relink warning after them, which is printed in
    // both modes.
    if (cwd && !json) orientation_notes(*cwd, *project);
    warn_if_relinked(*project);
    return project;
}

// Every command that opens the project passes here, so a .venv that code in
// a box re-pointed is named before an editor or `activate` runs it.
void Ctx::warn_if_relinked(const Project& project) const {
    if (auto warning = project.venv_link_status().relinked_warning(project.root / ".venv", project.venv_dir()))
        *err << "warning: " << wrap(*warning, 74, 9) << '\n';
}

void Ctx::orientation_notes(const std::filesystem::path& cwd, const Project& project) const {
    const auto& root = project.root;
    // The first note fires when the working directory is not within the discovered root. The
    // second fires when it is a subdirectory with its own pyproject.toml beside the root's. The
    // enclosing-project note is checked independently of both.
    if (!path_within(cwd, root))
        *err << "note: using " << display_path(root) << " — this directory belongs to that uv workspace.\n";
    else if (cwd != root && is_regular(root / "pyproject.toml") && is_regular(cwd / "pyproject.toml"))
        *err << "note: using the workspace at " << display_path(root)
             << " — its lockfile and environment cover every member.\n";
    if (auto outer = project.enclosing_project())
        *err << "note: this project sits inside " << display_path(*outer)
             << ", which tarn also tracks. Each has its own policy and environment — check you are in the one you "
                "meant.\n";
}

Result<Project> Ctx::project() const {
    auto project = project_unchecked();
    if (!project) return project;
    // The guard's snapshot is dropped here; only a refusal matters, and recording a policy that
    // passes happens inside the guard.
    if (auto guarded = guard_trust_snapshot(*project); !guarded) return fail(guarded.error());
    return project;
}

Status Ctx::print_json(const std::function<nlohmann::ordered_json()>& document) const {
    std::string text;
    // document() runs inside the try as well, so a throw while converting the value or while
    // dumping (nlohmann's default handler throws on invalid UTF-8) becomes a TarnError, and
    // nothing reaches out.
    try {
        text = document().dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(TarnError::other(fmt::format("serializing output: {}", e.what())));
    }
    *out << text << '\n';
    return {};
}

Result<PolicySnapshot> Ctx::guard_trust_snapshot(const Project& project) const {
    auto snapshot = project.policy_snapshot();
    auto verdict = project.verdict_against(snapshot);
    // A policy wider than the baseline is refused before anything is recorded, so this path never
    // widens the baseline.
    if (const auto* widened = std::get_if<Verdict::Widened>(&verdict.kind))
        return fail(widened_error(widened->widenings));
    // Within the baseline, or no baseline to compare with and nothing beyond
    // the defaults: recorded, so the baseline follows every tightening.
    std::vector<std::string> beyond_defaults;
    // Only verdicts other than Within are measured against the defaults; Within leaves
    // beyond_defaults empty, so it is always recorded.
    if (!std::holds_alternative<Verdict::Within>(verdict.kind))
        beyond_defaults = snapshot.widenings(PolicySnapshot::defaults());
    if (beyond_defaults.empty()) {
        if (auto recorded = project.record_snapshot(snapshot); !recorded) return fail(recorded.error());
        return snapshot;
    }
    // Nothing recorded yet, and the policy asks for more than the defaults: refused, because there
    // is no earlier policy to compare against.
    if (std::holds_alternative<Verdict::Unrecorded>(verdict.kind))
        return fail(TarnError::refused(
            fmt::format("{} grants more than tarn's defaults, and tarn has not seen this project before",
                        display_path(project.config_path)),
            widening_list("the policy asks for:", beyond_defaults,
                          "tarn has no earlier version of this project's policy to compare against, so it cannot "
                          "tell a configuration you wrote from one that was written for you."),
            kTrustHint));
    // Any remaining verdict whose policy grants more than the defaults is refused with the
    // re-confirmation text, and the baseline is left as it was.
    return fail(TarnError::refused(
        "tarn reads policies in a new format and cannot compare the one it recorded here",
        widening_list("the policy asks for:", beyond_defaults,
                      "Re-confirming it once after an upgrade is the honest thing to do: tarn will not carry forward "
                      "an approval it can no longer check."),
        kTrustHint));
}

void Ctx::warn_if_untrusted(const Project& project) const {
    // Silent in JSON mode and for every verdict but Widened, including a project with nothing
    // recorded.
    if (json) return;
    auto verdict = project.verdict_against(project.policy_snapshot());
    const auto* widened = std::get_if<Verdict::Widened>(&verdict.kind);
    if (widened == nullptr) return;
    *err << "warning: " << display_path(project.config_path) << " grants more than tarn recorded:\n";
    for (const auto& w : widened->widenings) *err << "  + " << w << '\n';
    *err << "  Commands that execute anything are refused until you run `tarn trust`.\n\n";
}

}  // namespace tarn
