/*
 * Runs uv under an install-phase plan and settles the outcome for each install command.
 * install_plan empties the install tmp directory before planning. run_install plans, prints the
 * notes and runs the command captured while watching startup hooks. finish shows output and
 * denials, records the environment after success when asked, keeps the phase's policy and the
 * hooks, and builds the InstallOutput; venv_python reads the interpreter version back from
 * pyvenv.cfg.
 */
#include "install/install.h"

#include <fcntl.h>

#include <chrono>
#include <iostream>
#include <system_error>

#include "base/fs.h"
#include "install/startup_hooks.h"
#include "kvo/policy/sandbox_policy.h"
#include "exec/receipt.h"
#include "base/util.h"

namespace tarn::install {

namespace {

// The install's temporary directory starts empty on every run, so one
// install cannot leave files for the next. Failures are harmless: the box
// grants the directory whether or not it exists.
void reset_install_tmp(const Project& project) {
    const auto dir = project.state_dir / "tmp" / "install";
    std::error_code ec;
    // Errors land in ec and are ignored; a missing directory simply has nothing to remove.
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock before the epoch gives 0 instead of wrapping the unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Status record_environment(const Project& project, const Plan& plan) {
    (void)project.ensure_venv_link();
    const auto lock_hash = util::sha256_file(project.root / "uv.lock");
    const auto python = venv_python(project);
    // The hash and the version are read beforehand, so the callback only assigns fields;
    // provenance becomes Sandboxed on every recorded run, replacing what init set.
    return project.update_state([&](State& state) {
        state.version = 1;
        state.project_root = kvo::display_path(project.root);
        state.provenance = Provenance::Sandboxed;
        state.python = python;
        state.lock_hash = lock_hash;
        state.last_sync_ms = now_ms();
        state.install_digest = plan.digest;
    });
}

// policy.{phase}.toml shows what the last run of a phase was allowed; shell
// runs under the run policy.
void keep_policy(const Project& project, const Plan& plan) {
    // A Shell plan writes policy.run.toml; a policy that does not serialize writes nothing.
    const auto phase = plan.phase == Phase::Shell ? Phase::Run : plan.phase;
    auto text = plan.policy.to_toml();
    if (!text) return;
    const auto name = "policy." + std::string(to_text(phase)) + ".toml";
    (void)write_atomic(project.state_dir / name, *text);
}

// The hooks the run's receipt reports become the ones the next install is
// compared with. A failure to keep them only means they are reported again.
void keep_hooks(const Project& project, const exec::Execution& execution) {
    const auto& changes = execution.record.startup_hooks;
    // An empty change list leaves the recorded hooks alone; otherwise they are read, changed and
    // written back.
    if (changes.empty()) return;
    (void)record_hooks(project.state_dir, apply_changes(recorded_hooks(project.state_dir), changes));
}

std::vector<std::string> blocked_targets(const exec::Execution& execution) {
    std::vector<std::string> blocked;
    for (const auto& denial : execution.record.denials)
        if (denial.verdict.kind == receipt::Verdict::Kind::Suggestable) blocked.push_back(denial.target);
    return blocked;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const InstallOutput& o) {
    j = {{"command", o.command},   {"tier", o.tier},       {"policy_digest", o.policy_digest},
         {"exit_code", o.exit_code}, {"wall_ms", o.wall_ms}, {"staged", o.staged},
         {"changed", o.changed},   {"warnings", o.warnings}, {"notes", o.notes},
         {"blocked", o.blocked},   {"startup_hooks", o.startup_hooks}};
}

Result<Plan> install_plan(const Project& project, const std::filesystem::path& uv,
                          const std::optional<std::filesystem::path>& workdir, bool in_place) {
    reset_install_tmp(project);
    return plan(project, Phase::Install, {.workdir = workdir, .uv = uv, .in_place = in_place});
}

Result<Ran> run_install(const Project& project, const std::filesystem::path& uv, const uv::Line& line,
                        const std::optional<std::filesystem::path>& workdir, bool in_place, const std::string& label) {
    auto planned = install_plan(project, uv, workdir, in_place);
    if (!planned) return fail(planned.error());
    exec::print_notes(planned->notes, std::cerr);
    auto execution = exec::run_captured(project, *planned, line, label, watch_startup_hooks(project));
    if (!execution) return fail(execution.error());
    return Ran{std::move(*planned), std::move(*execution)};
}

// A timed-out run counts as failed even with exit code 0.
bool succeeded(const exec::Execution& execution) { return execution.exit_code == 0 && !execution.timed_out; }

Result<InstallOutput> finish(const Project& project, const Plan& plan, const exec::Execution& execution,
                             Settle settle) {
    exec::emit_output(execution, std::cout, std::cerr);
    exec::print_denials(execution, std::cerr);
    exec::print_quarantined(execution, std::cerr);
    const bool ok = succeeded(execution);
    // A failure to record returns before the policy and hooks are kept.
    if (ok && settle.record_state) {
        if (auto recorded = record_environment(project, plan); !recorded) return fail(recorded.error());
    }
    // Kept after failed runs as well as successful ones.
    keep_policy(project, plan);
    keep_hooks(project, execution);

    InstallOutput output;
    // Skips the first element, the uv path, so only uv's arguments are shown; an empty line leaves
    // command empty.
    if (!settle.line.empty()) output.command.assign(settle.line.begin() + 1, settle.line.end());
    output.tier = std::string(kvo::to_text(plan.policy.claim));
    output.policy_digest = plan.digest;
    output.exit_code = execution.exit_code;
    output.wall_ms = execution.record.wall_ms;
    output.staged = settle.staged;
    output.changed = std::move(settle.changed);
    output.warnings = std::move(settle.warnings);
    for (const auto& note : plan.notes) output.notes.push_back(note.text);
    output.blocked = blocked_targets(execution);
    output.startup_hooks = execution.record.startup_hooks;
    // Set only when the run failed and uv's stderr reports a missing interpreter.
    output.needs_python = !ok && uv::reports_missing_interpreter(execution.stderr_text);
    return output;
}

std::optional<std::string> venv_python(const Project& project) {
    const auto path = project.venv_dir() / "pyvenv.cfg";
    // O_NOFOLLOW refuses a pyvenv.cfg that is a link; any open or read failure gives no version.
    auto fd = fs::open_regular(path, O_NOFOLLOW);
    if (!fd) return std::nullopt;
    auto text = fs::read_bounded(std::move(*fd), path);
    if (!text) return std::nullopt;
    return uv::pyvenv_version(*text);
}

}  // namespace tarn::install
