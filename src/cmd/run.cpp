// tarn run and tarn shell: the user's code inside the run boundary, with the
// terminal attached. Neither writes anything into the project.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ostream>

#include <fmt/format.h>

#include "cmd/held.h"
#include "cmd/handlers.h"
#include "cli/entry.h"
#include "exec/exec.h"
#include "kvo/driver/run_driver.h"
#include "policy/policy.h"
#include "base/util.h"

namespace tarn::cmd {

namespace {

struct RunOutput {
    std::vector<std::string> argv;  // as typed, before the program was resolved
    std::string tier;
    std::string policy_digest;
    std::int32_t exit_code = 0;
    std::uint64_t wall_ms = 0;
};

void to_json(nlohmann::ordered_json& j, const RunOutput& o) {
    j = {{"argv", o.argv},
         {"tier", o.tier},
         {"policy_digest", o.policy_digest},
         {"exit_code", o.exit_code},
         {"wall_ms", o.wall_ms}};
}

void warn_if_stale(bool quiet, const Project& project, std::ostream& err) {
    if (quiet) return;
    if (project.lock_is_current(project.load_state()) == false)
        err << "warning: uv.lock has changed since the last sync — run `tarn sync`\n";
    if (auto warning = project.venv_link_status().warning()) err << "warning: " << wrap(*warning, 74, 9) << '\n';
}

Status check_allow_net(const std::vector<std::string>& hosts) {
    for (const auto& host : hosts)
        if (auto problem = validate_host_pattern(host))
            return fail(TarnError::refused("--allow-net", *problem, "use a hostname like api.example.com"));
    return {};
}

// The run's private temporary directory starts empty every time, so one
// run cannot leave files for the next. Failures are harmless: the box
// grants the directory whether or not it exists. A directory (not a link)
// found empty stays as it is: most runs leave nothing, and removing and
// making it again waits on the filesystem's journal.
void reset_run_tmp(const Project& project) {
    const auto dir = project.state_dir / "tmp" / "run";
    std::error_code ec;
    if (stdfs::is_directory(stdfs::symlink_status(dir, ec)) && stdfs::is_empty(dir, ec) && !ec) return;
    stdfs::remove_all(dir, ec);
    stdfs::create_directories(dir, ec);
}

bool on_system_path(const std::string& name) {
    const auto dirs = system_path();
    for (std::size_t start = 0; start <= dirs.size();) {
        auto end = std::min(dirs.find(':', start), dirs.size());
        const std::string_view dir(dirs.data() + start, end - start);
        start = end + 1;
        if (dir.empty()) continue;
        struct stat st {};
        const auto candidate = stdfs::path(dir) / name;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return true;
    }
    return false;
}

Result<std::vector<std::string>> resolve_program(const Project& project, std::vector<std::string> argv) {
    const std::string& program = argv.front();
    if (auto found = exec::venv_program(project, program)) {
        argv.front() = std::move(*found);
        return argv;
    }
    if (program.find('/') != std::string::npos || on_system_path(program)) return argv;
    const auto shown = util::sanitize(program);
    return fail(TarnError::refused(
        fmt::format("`{}` is not available in this environment", shown),
        fmt::format("looked in {} and on the sandbox's PATH", kvo::display_path(project.venv_dir() / "bin")),
        fmt::format("if it is a Python package, `tarn add {0}`; if it is a system tool, give its absolute path (tarn "
                    "run /usr/bin/{0}) and grant what it needs",
                    shown)));
}

void persist_digest(const Project& project, const std::string& digest) {
    // Most runs repeat the last policy: skip the synchronous rewrite then.
    if (project.load_state().run_digest == digest) return;
    // The run stands whether or not its digest could be remembered.
    (void)project.update_state([&](State& state) { state.run_digest = digest; });
}

std::vector<std::string> shell_command() {
    std::string program = "/bin/sh";
    for (const char* candidate : {"/bin/bash", "/usr/bin/bash", "/bin/sh"}) {
        std::error_code ec;
        if (stdfs::exists(candidate, ec)) {
            program = candidate;
            break;
        }
    }
    if (program.ends_with("bash")) return {program, "--norc", "--noprofile", "-i"};
    return {program, "-i"};
}

// The project's name as the prompt shows it. The shell expands its prompt,
// so characters that would start an expansion or command substitution are
// dropped: a directory name must never run code.
std::string prompt_name(const Project& project) {
    auto name = util::sanitize(kvo::display_path(project.root.filename()));
    std::erase_if(name, [](char c) { return c == '$' || c == '`' || c == '\\'; });
    return name.empty() ? "tarn" : name;
}

}  // namespace

Result<int> run(const Ctx& ctx, const RunArgs& args) {
    const auto held = hold(ctx, HoldFor::Run);
    if (!held) return fail(held.error());
    const Project& project = held->project;
    if (auto ready = exec::require_venv(project); !ready) return fail(ready.error());
    warn_if_stale(ctx.json, project, *ctx.err);
    if (auto hosts = check_allow_net(args.allow_net); !hosts) return fail(hosts.error());
    reset_run_tmp(project);
    std::optional<kvo::AgentRuntime> agent;
    if (args.agent) agent = kvo::agent_runtime_from_identity(*args.agent);
    auto planned = plan(project, Phase::Run, {.allow_net = args.allow_net, .agent = agent});
    if (!planned) return fail(planned.error());
    exec::print_notes(planned->notes, *ctx.err);
    auto argv = resolve_program(project, args.argv);
    if (!argv) return fail(argv.error());

    auto execution = exec::run_streaming(project, *planned, *argv, true);
    if (!execution) return fail(execution.error());
    exec::print_denials(*execution, *ctx.err);
    exec::print_quarantined(*execution, *ctx.err);
    persist_digest(project, planned->digest);
    if (ctx.json) {
        RunOutput output{args.argv, std::string(kvo::to_text(planned->policy.claim)), planned->digest,
                         execution->exit_code, execution->record.wall_ms};
        if (auto shown = ctx.emit(output, [](const RunOutput&, std::ostream&) {}); !shown) return fail(shown.error());
    }
    return execution->exit_code;
}

Result<int> shell(const Ctx& ctx, const ShellArgs& args) {
    const auto held = hold(ctx, HoldFor::Run);
    if (!held) return fail(held.error());
    const Project& project = held->project;
    if (auto ready = exec::require_venv(project); !ready) return fail(ready.error());
    warn_if_stale(ctx.json, project, *ctx.err);
    // Checked as for `tarn run`: an unchecked pattern would reach the
    // allowlist, where "*.com" grants a whole top-level domain.
    if (auto hosts = check_allow_net(args.allow_net); !hosts) return fail(hosts.error());
    auto planned = plan(project, Phase::Shell, {.allow_net = args.allow_net});
    if (!planned) return fail(planned.error());
    exec::print_notes(planned->notes, *ctx.err);

    if (!ctx.json)
        *ctx.err << fmt::format("tarn shell — {} tier, network {}. Git's own files are read-only inside. Type "
                                "`exit` to leave.\n",
                                kvo::to_text(planned->policy.claim), project.config.run.net.describe());
    planned->env.emplace_back("PS1", fmt::format("(tarn:{}) \\w $ ", prompt_name(project)));
    planned->env.emplace_back("TARN_SHELL", "1");
    auto execution = exec::run_streaming(project, *planned, shell_command(), false);
    if (!execution) return fail(execution.error());
    exec::print_denials(*execution, *ctx.err);
    exec::print_quarantined(*execution, *ctx.err);
    persist_digest(project, planned->digest);
    return execution->exit_code;
}

}  // namespace tarn::cmd
