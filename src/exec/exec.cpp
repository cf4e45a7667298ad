/*
 * Runs a planned command inside the sandbox engine and writes a receipt for it, either capturing
 * its output or streaming it to the terminal. Both paths take the same steps in the same order:
 * broker the profile's secret grants into environment pairs, make the private tier scratch
 * directory, start a repository watch when the workspace is writable, prepare redaction, run,
 * write the receipt, then move aside any new .git the run left. Any failing step ends the run with
 * its error; a quarantine failure comes after the receipt is already written.
 */
#include "exec/exec.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "kvo/driver/run_driver.h"
#include "kvo/secrets/redaction.h"
#include "exec/session_signals.h"
#include "exec/stderr_tee.h"
#include "base/fs.h"
#include "base/util.h"

namespace tarn::exec {

namespace {

namespace broker_lib = kvo::secrets_broker;
using Brokered = std::optional<broker_lib::Brokered>;

// A timed-out captured run reports this code, whatever exit code the engine gave.
constexpr std::int32_t kTimedOutCode = 124;

kvo::EnvPairs run_variables(const Plan& plan, const Brokered& brokered) {
    // Brokered pairs are appended after the plan's own variables; with nothing brokered the plan's
    // list is returned as it is.
    kvo::EnvPairs env = plan.env;
    if (brokered) env.insert(env.end(), brokered->environment.begin(), brokered->environment.end());
    return env;
}

std::vector<std::string> brokered_values(const Brokered& brokered) {
    // Empty when nothing was brokered; these raw values are handed to output bounding and to the
    // receipt.
    return brokered ? brokered->values : std::vector<std::string>{};
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A negative duration is clamped to zero.
    return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::optional<std::int64_t> signed_kb(std::optional<std::uint64_t> kb) {
    if (!kb) return std::nullopt;
    // The receipt takes a signed count, so a value above the largest int64 becomes that largest
    // value instead of wrapping negative.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(*kb, max));
}

std::int32_t captured_code(const kvo::ExecOutcome& outcome) {
    if (outcome.timed_out) return kTimedOutCode;
    // A run with no exit code reports 1, so an unknown outcome never reads as success.
    return outcome.exit_code.value_or(1);
}

// A repository that appears while the box could write the workspace would
// have the user's next git command run its hooks and config on the host:
// whatever .git the run leaves behind is moved aside.
std::optional<kvo::git_dirs::RepositoryWatch> watch_repositories(const Plan& plan) {
    // A read-only workspace cannot gain a .git, so no watch is made. Otherwise the watch is made
    // before the run and asked after it.
    if (plan.policy.workspace_read_only) return std::nullopt;
    return kvo::git_dirs::RepositoryWatch(plan.workdir);
}

Status quarantine(const std::optional<kvo::git_dirs::RepositoryWatch>& watch, Execution& execution) {
    // With no watch there is nothing to move and the step succeeds; otherwise the moved
    // repositories are stored on the execution.
    if (!watch) return {};
    auto moved = watch->quarantine_new();
    if (!moved) return fail(moved.error());
    execution.quarantined = std::move(*moved);
    return {};
}

// The container and microVM tiers' scratch files (shim, spool, managed
// settings) stay in the project's state, never beside the project, and are
// nobody else's business.
Result<stdfs::path> tier_dir(const Project& project) {
    const auto dir = project.state_dir / "tiers";
    // Made on every call; a failure to create it stops the run before anything executes.
    if (auto made = fs::create_private_dir(dir); !made) return fail(made.error());
    return dir;
}

Result<receipt::Record> record(const Project& project, const Plan& plan, receipt::RunFacts facts) {
    return receipts(project.state_dir).record(plan, std::move(facts));
}

}  // namespace

kvo::KvoResult<Brokered> broker(const Project& project, const Plan& plan) {
    const auto& profile = plan.policy.profile;
    // No grants means success with an empty optional, not an error: Brokered{} here is
    // std::nullopt, which every caller treats as no secrets.
    if (profile.secret_grants.empty()) return Brokered{};
    auto key = broker_lib::fingerprint_key(project.state_dir);
    // Without the fingerprint key nothing can be brokered, so the run stops here.
    if (!key) return tl::unexpected(key.error());
    // A file source where any phase's box writes could be swapped between
    // runs, so every phase's write roots are refused, not only this plan's.
    const auto writable = box_writable(project);
    // File injection stays off: a secret file would need its own grant in
    // every tier, and the environment reaches the box without one.
    auto brokered =
        broker_lib::broker(profile.secret_grants, writable, false, profile.allow_command_extractors, *key);
    if (!brokered) return tl::unexpected(brokered.error());
    return Brokered{std::move(*brokered)};
}

std::vector<std::string> grant_summaries(const Brokered& brokered) {
    std::vector<std::string> lines;
    if (!brokered) return lines;
    // One detail line per brokered grant, for the receipt's secrets list; none when nothing was
    // brokered.
    for (const auto& grant : brokered->records) lines.push_back(grant.detail());
    return lines;
}

receipt::Receipts receipts(const stdfs::path& state_dir) { return receipt::Receipts(state_dir); }

TarnError explain_engine_error(const kvo::KvoError& error, const std::vector<std::string>& egress) {
    // Recognised only by this substring of the engine's message; any other error is returned
    // unchanged. The advice lists the configured egress hosts joined by commas.
    if (error.display().find("net.egress resolved to no reachable address") == std::string::npos) return error;
    return TarnError::refused(
        "none of the allowed hosts could be resolved, so tarn refused to run",
        fmt::format("the allowlist is pinned to resolved addresses, and none of [{}] resolves from here. A typo, or a "
                    "name that only exists on a VPN you are not connected to, produces exactly this.",
                    fmt::join(egress, ", ")),
        "check the spelling in tarn.toml under [run] net, remove the host, or connect to the network where it "
        "resolves");
}

Result<Execution> run_captured(const Project& project, const Plan& plan, const std::vector<std::string>& argv,
                               const std::optional<std::string>& label, const AfterRun& after) {
    // Brokering comes first, so a failed grant stops the run before the scratch directory or the
    // watch exist.
    auto brokered = broker(project, plan);
    if (!brokered) return fail(brokered.error());
    const auto env = run_variables(plan, *brokered);
    const auto scratch = tier_dir(project);
    if (!scratch) return fail(scratch.error());
    const auto watch = watch_repositories(plan);
    // The receipt redacts the output: its rules compile during the run.
    const auto redaction = kvo::prepare_redaction();
    const auto outcome = [&] {
        const auto call = [&] { return kvo::run_with_env(plan.policy, plan.workdir, argv, env, *scratch); };
        if (!label) return call();
        // The spinner object lives only while the command runs and is gone before any output is
        // read.
        const auto spinner = util::Progress::start(*label);
        return call();
    }();
    // Engine errors are translated, with the allowed egress hosts, before being returned.
    if (!outcome) return fail(explain_engine_error(outcome.error(), plan.policy.profile.net_egress));

    const auto values = brokered_values(*brokered);
    auto out = bounded(outcome->stdout_bytes, outcome->stdout_dropped, values);
    // Both streams are bounded with the brokered values, and what each omits is summed into
    // output_dropped_bytes below.
    auto err = bounded(outcome->stderr_bytes, outcome->stderr_dropped, values);
    Execution execution;
    execution.stdout_text = std::move(out.text);
    execution.stderr_text = std::move(err.text);
    execution.exit_code = captured_code(*outcome);
    execution.timed_out = outcome->timed_out;
    execution.limit_warnings = limit_warnings(plan, outcome->limits_hit);
    // The receipt's output is bounded stdout followed by bounded stderr. The after callback, when
    // given, runs here, once the command has finished and before the receipt is written.
    auto written = record(project, plan,
                          {.argv = argv,
                           .exit_code = outcome->exit_code,
                           .timed_out = outcome->timed_out,
                           .limits_hit = outcome->limits_hit,
                           .wall_ms = outcome->wall_ms,
                           .cpu_ms = outcome->cpu_ms,
                           .max_rss_kb = signed_kb(outcome->max_rss_kb),
                           .output = execution.stdout_text + execution.stderr_text,
                           .output_dropped_bytes = out.omitted + err.omitted,
                           .secrets = grant_summaries(*brokered),
                           .brokered_values = values,
                           .startup_hooks = after ? after() : std::vector<HookChange>{}});
    if (!written) return fail(written.error());
    execution.record = std::move(*written);
    // Quarantine runs last, after the receipt is written, so a failure here returns an error
    // although the receipt already exists.
    if (auto moved = quarantine(watch, execution); !moved) return fail(moved.error());
    return execution;
}

Result<Execution> run_streaming(const Project& project, const Plan& plan, const std::vector<std::string>& argv,
                                bool tee) {
    auto brokered = broker(project, plan);
    if (!brokered) return fail(brokered.error());
    const auto env = run_variables(plan, *brokered);
    const auto scratch = tier_dir(project);
    if (!scratch) return fail(scratch.error());
    const auto watch = watch_repositories(plan);
    const auto redaction = kvo::prepare_redaction();  // as for a captured run
    // Wall time on this path comes from this clock, started just before the run; CPU time and peak
    // memory are recorded as unknown.
    const auto start = std::chrono::steady_clock::now();
    std::string captured;
    const auto outcome = [&] {
        // Session signal handling lasts for the run only, in both branches.
        const SessionSignals terminal_signals;
        // Without tee nothing is captured, so the receipt's output is empty.
        if (!tee) return kvo::run_interactive(plan.policy, plan.workdir, argv, env, std::nullopt, *scratch);
        StderrTee stderr_tee;
        auto result = kvo::run_interactive(plan.policy, plan.workdir, argv, env, std::nullopt, *scratch);
        // The tee is finished only after the run returns, with the brokered values, and its text
        // becomes the receipt's output.
        captured = stderr_tee.finish(brokered_values(*brokered));
        return result;
    }();
    if (!outcome) return fail(explain_engine_error(outcome.error(), plan.policy.profile.net_egress));

    Execution execution;
    execution.exit_code = outcome->exit_code;
    execution.limit_warnings = limit_warnings(plan, outcome->limits_hit);
    auto written = record(project, plan,
                          {.argv = argv,
                           .exit_code = outcome->exit_code,
                           .timed_out = false,
                           .limits_hit = outcome->limits_hit,
                           .wall_ms = millis_since(start),
                           .cpu_ms = std::nullopt,
                           .max_rss_kb = std::nullopt,
                           .output = std::move(captured),
                           .secrets = grant_summaries(*brokered),
                           .brokered_values = brokered_values(*brokered)});
    if (!written) return fail(written.error());
    execution.record = std::move(*written);
    if (auto moved = quarantine(watch, execution); !moved) return fail(moved.error());
    return execution;
}

}  // namespace tarn::exec
