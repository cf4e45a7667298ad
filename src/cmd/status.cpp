/*
 * Gathers what tarn knows about one project into a StatusOutput and shows it. status loads the
 * project, its saved state, the uv location and the .venv link, fills the output's fields from
 * those, and hands it to ctx.emit together with render_status. to_json gives the output its JSON
 * shape, and render_status gives it its prose shape. The environment and warning helpers read the
 * same State and VenvLink, so status loads each of them once and passes them in.
 */
#include "cmd/status.h"

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "cmd/layout.h"
#include "cli/entry.h"
#include "exec/receipt.h"
#include "install/startup_hooks.h"
#include "base/util.h"
#include "uv/uv.h"

namespace tarn::cmd {

namespace {

using kvo::display_path;

// Fixed text, with no placeholder; warnings adds it whenever the state's provenance is
// HostInstalled.
constexpr const char* kHostInstalledWarning =
    "this environment was adopted from an existing .venv, so its packages never passed through the install boundary. "
    "`tarn sync` rebuilds it inside the sandbox.";

// A format string whose one {} is filled in warnings with the sanitized interpreter name, or with
// "unknown version" when the state has none; any other brace added here would have to be doubled.
constexpr const char* kNoBytecodeWarning =
    "this environment contains no compiled bytecode, so every import recompiles from source on each run. tarn "
    "compiles it during the install precisely so the run phase does not need a writable cache — but this interpreter "
    "({}) has sys.pycache_prefix preset and cached it outside the environment instead, where the boundary cannot use "
    "it. Apple's system Python does this. Build the environment on a managed interpreter to get it back: `tarn init "
    "--python 3.13`, or [env] python in tarn.toml.";

// Not following a link: tarn reads these files only through the guarded reader.
bool is_regular(const stdfs::path& path) {
    // The error_code overload never throws, and a missing or unreadable path counts as not
    // regular. symlink_status reports a link as a link, so a link to a regular file also gives
    // false.
    std::error_code ec;
    return stdfs::is_regular_file(stdfs::symlink_status(path, ec));
}

// Absent, and any value outside the three listed ones, falls out of the switch to the final
// return.
std::string provenance_text(Provenance provenance) {
    switch (provenance) {
        case Provenance::Sandboxed: return "sandboxed";
        case Provenance::HostInstalled: return "host-installed (unverified)";
        case Provenance::Absent: break;
    }
    return "absent";
}

std::string lock_text(const Project& project, const State& state) {
    // lock_is_current gives an optional bool: true means current and false means stale. When it
    // gives no answer, a regular uv.lock on disk separates "not yet synced" from "absent".
    if (auto current = project.lock_is_current(state)) return *current ? "current" : "STALE — run `tarn sync`";
    return is_regular(project.root / "uv.lock") ? "not yet synced" : "absent";
}

std::string link_text(const VenvLink& link) {
    // The visitor needs one overload for each alternative of link.kind, or std::visit will not
    // compile. Only OtherLink carries data, and its target comes from the filesystem, so it is
    // sanitized before it is shown.
    struct Visitor {
        std::string operator()(const VenvLink::Ours&) const { return "linked"; }
        std::string operator()(const VenvLink::Dangling&) const { return "linked, but nothing built yet"; }
        std::string operator()(const VenvLink::Absent&) const { return "absent"; }
        std::string operator()(const VenvLink::Directory&) const { return "a real directory (not tarn's)"; }
        std::string operator()(const VenvLink::OtherLink& l) const {
            return "links elsewhere: " + util::sanitize(display_path(l.target));
        }
        std::string operator()(const VenvLink::Foreign&) const { return "unreadable"; }
    };
    return std::visit(Visitor{}, link.kind);
}

std::optional<std::string> shown_python(const State& state) {
    // Gives nullopt when the state records no interpreter, so the prose leaves out the python line
    // and the JSON writes null.
    if (!state.python) return std::nullopt;
    return util::sanitize(*state.python);
}

EnvironmentStatus environment_status(const Project& project, const State& state, const VenvLink& link) {
    EnvironmentStatus e;
    e.path = display_path(project.venv_dir());
    e.exists = project.venv_exists();
    e.provenance = provenance_text(state.provenance);
    e.python = shown_python(state);
    e.lock = lock_text(project, state);
    if (state.last_sync_ms) e.last_sync = receipt::utc_timestamp(*state.last_sync_ms);
    e.venv_link = link_text(link);
    // The size is computed even when exists is false; the prose shows it only for an existing
    // environment, but the JSON always carries it.
    e.size = util::human_bytes(util::dir_size(project.venv_dir()));
    e.startup_hooks = install::current_startup_hooks(project);
    return e;
}

// The link warning comes first. HostInstalled and Sandboxed exclude each other, so at most one of
// the two provenance warnings follows it.
std::vector<std::string> warnings(const Project& project, const State& state, const VenvLink& link) {
    std::vector<std::string> out;
    if (auto warning = link.warning()) out.push_back(std::move(*warning));
    if (state.provenance == Provenance::HostInstalled) out.emplace_back(kHostInstalledWarning);
    if (state.provenance == Provenance::Sandboxed && !project.venv_has_bytecode())
        out.push_back(fmt::format(kNoBytecodeWarning, shown_python(state).value_or("unknown version")));
    return out;
}

// Lines for unknown values (python, last sync) are left out, and size appears only for an existing
// environment. The hooks list goes to field_lines even when it is empty.
void render_environment(const EnvironmentStatus& e, std::ostream& out) {
    out << top_line("environment", e.path) << field_line("status", e.exists ? "installed" : "not created yet")
        << field_line("provenance", e.provenance);
    if (e.python) out << field_line("python", *e.python);
    out << field_line("lockfile", e.lock);
    if (e.last_sync) out << field_line("last sync", *e.last_sync);
    out << field_line(".venv", e.venv_link);
    if (e.exists) out << field_line("size", e.size);
    std::vector<std::string> hooks;
    for (const auto& hook : e.startup_hooks) hooks.push_back(describe(hook));
    out << field_lines("hooks", hooks);
}

void render_phase(const PhaseStatus& s, std::ostream& out) {
    // An unavailable phase prints only its wrapped reason and returns before any of the tier,
    // network or path fields.
    if (s.unavailable) {
        out << s.phase << " phase  UNAVAILABLE\n  " << wrap(*s.unavailable, 74, 2) << '\n';
        return;
    }
    // A missing tier prints as an empty string inside the parentheses.
    out << fmt::format("{} phase  ({} tier)\n", s.phase, s.tier.value_or("")) << field_line("network", s.network)
        << field_lines("writable", s.writable) << field_lines("readable", s.readable);
    std::vector<std::string> limits;
    // Each resource becomes "key value"; for example, key mem with value 512M gives "mem 512M".
    // The pairs keep the order of s.resources.
    for (const auto& [key, value] : s.resources) limits.push_back(key + " " + value);
    if (!limits.empty()) out << field_line("limits", fmt::format("{}", fmt::join(limits, ", ")));
    if (!s.secrets.empty()) out << field_line("secrets", fmt::format("{}", fmt::join(s.secrets, ", ")));
    // Only the first 16 characters of the digest are shown; substr returns a shorter digest whole.
    if (s.policy_digest) out << field_line("digest", s.policy_digest->substr(0, 16));
    for (const auto& note : s.notes) out << field_line("note", wrap(note, 62, 13));
}

}  // namespace

// Missing optional values become JSON null instead of being left out, so the object always has the
// same nine keys, in this order.
void to_json(nlohmann::ordered_json& j, const EnvironmentStatus& e) {
    using J = nlohmann::ordered_json;
    j = {{"path", e.path},
         {"exists", e.exists},
         {"provenance", e.provenance},
         {"python", e.python ? J(*e.python) : J(nullptr)},
         {"lock", e.lock},
         {"last_sync", e.last_sync ? J(*e.last_sync) : J(nullptr)},
         {"venv_link", e.venv_link},
         {"size", e.size},
         {"startup_hooks", e.startup_hooks}};
}

void to_json(nlohmann::ordered_json& j, const StatusOutput& o) {
    using J = nlohmann::ordered_json;
    j = {{"project", o.project},
         {"key", o.key},
         {"config", o.config ? J(*o.config) : J(nullptr)},
         {"state", o.state},
         {"environment", o.environment},
         {"phases", o.phases},
         {"warnings", o.warnings}};
}

// Three header lines and a blank line come first, then the environment, then each phase after its
// own blank line. Warnings go to err, so out holds only the report.
void render_status(const StatusOutput& o, std::ostream& out, std::ostream& err) {
    out << top_line("project", o.project)
        << top_line("config", o.config.value_or("(none — defaults; write tarn.toml to change)"))
        << top_line("state", o.state) << '\n';
    render_environment(o.environment, out);
    for (const auto& phase : o.phases) {
        out << '\n';
        render_phase(phase, out);
    }
    for (const auto& warning : o.warnings) err << "\nwarning: " << wrap(warning, 74, 9) << '\n';
}

Result<int> status(const Ctx& ctx) {
    // A project that cannot be found or loaded ends the command with that error before anything is
    // printed.
    auto project = ctx.project_unchecked();
    if (!project) return fail(project.error());
    ctx.warn_if_untrusted(*project);
    const State state = project->load_state();
    // Without uv the phases are still planned; `tarn doctor` reports uv.
    const auto uv = uv::find(*project);
    // A failed lookup is dropped here: phase_status receives nullopt and still plans both phases.
    const std::optional<stdfs::path> uv_path = uv ? std::optional(*uv) : std::nullopt;
    const VenvLink link = project->venv_link_status();

    StatusOutput output;
    output.project = display_path(project->root);
    output.key = project->key;
    // config is set only when a regular file, not a link, sits at config_path. Otherwise the prose
    // prints the defaults note and the JSON prints null.
    if (is_regular(project->config_path)) output.config = display_path(project->config_path);
    output.state = display_path(project->state_dir);
    output.environment = environment_status(*project, state, link);
    // Install comes before run; render_status prints the phases in this order.
    output.phases = {phase_status(*project, Phase::Install, uv_path), phase_status(*project, Phase::Run, uv_path)};
    output.warnings = warnings(*project, state, link);
    // The lambda captures ctx so that render_status can write warnings to ctx.err. A failure from
    // emit becomes the command's error; otherwise the exit code is 0.
    auto shown = ctx.emit(output, [&](const StatusOutput& o, std::ostream& out) { render_status(o, out, *ctx.err); });
    if (!shown) return fail(shown.error());
    return 0;
}

}  // namespace tarn::cmd
