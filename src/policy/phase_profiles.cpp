// Each phase's profile: the library's base, widened by exactly the paths,
// hosts and variables the phase needs, narrowed by the credential denies.
#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "policy/policy.h"

namespace tarn {

namespace {

using kvo::IsolationClaim;
using kvo::NetMode;
using kvo::Profile;

// The package index as uv reaches it by default: the simple API and the
// host that serves the files it links to.
constexpr std::array<const char*, 2> kIndexHosts = {"pypi.org", "files.pythonhosted.org"};

// Where uv fetches managed interpreters: the interpreter builds' releases on
// GitHub (web, API, and the two hosts its release downloads redirect to) and
// Astral's release mirror, which current uv tries first.
constexpr std::array<const char*, 5> kProvisionHosts = {
    "github.com", "api.github.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com",
    "releases.astral.sh"};

// Credentials no phase reads, whatever a grant says.
constexpr std::array<const char*, 7> kCredentialDenies = {
    "~/.netrc",       "~/.pypirc",      "~/.git-credentials", "~/.docker/config.json",
    "~/.config/gcloud", "~/.kube/config", "~/Library/Caches/com.apple.python"};

// The none word for wall stores this instead of leaving the limit unset, because wall_secs always
// takes a number here; 31536000 is the number of seconds in 365 days.
constexpr std::uint64_t kNoWallSecs = 31536000;  // one year: no ceiling

// Notes made from these constants are all warnings except kWallNote, which is informational.
constexpr const char* kProjectWritableWarning =
    "the install phase can write to your project directory — a dependency's build backend runs with that access. "
    "Set [install] project-writable = false (the default) once the build no longer needs it.";
constexpr const char* kInstallHostWarning =
    "[install] net = \"host\" — installs run with unrestricted network access. A build backend can reach any host "
    "it likes. This is recorded in every receipt for these installs.";
constexpr const char* kRunHostWarning = "[run] net = \"host\" — your code has unrestricted network access.";
constexpr const char* kWallNote =
    "[run.resources] wall is not enforced for `tarn run` or `tarn shell` — the interactive path has no deadline. It "
    "is enforced for installs. For a kernel-enforced ceiling on a runaway command, set [run.resources] cpu.";
constexpr const char* kCommandSecretWarning =
    "a secret uses a command: source, which runs host-side code outside the sandbox to mint the credential.";

// Paths enter profiles and environment values as text through this one function.
std::string text(const stdfs::path& path) { return kvo::display_path(path); }

// Every per-project location the phases grant or point tools at, derived once from the Project;
// building it creates no directories.
struct Locations {
    stdfs::path venv, scratch, run_tmp, install_tmp, provision_tmp, uv_cache, interpreters, no_config;

    explicit Locations(const Project& p)
        : venv(p.venv_dir()),
          scratch(p.state_dir / "scratch"),
          run_tmp(p.state_dir / "tmp" / "run"),
          install_tmp(p.state_dir / "tmp" / "install"),
          provision_tmp(p.state_dir / "tmp" / "provision"),
          uv_cache(p.uv_cache_dir()),
          interpreters(p.cache_dir / "python"),
          no_config(p.state_dir / "no-config") {}
};

// Every phase starts from the library's built-in profile for this name and claim; the claim is
// provisional, since choose_tier later sets profile.isolation from the chosen tier.
PhaseProfile start(const char* name, IsolationClaim claim, const stdfs::path& workdir) {
    PhaseProfile out;
    out.profile = Profile::builtin(name, claim);
    out.workdir = text(workdir);
    return out;
}

// The per-phase fallbacks used when tarn.toml leaves a limit unset: bytes of memory, a process
// count and wall seconds.
struct ResourceDefaults {
    std::uint64_t mem, procs, wall;
};

// Absent text gives an empty optional rather than an error; text that is present must parse, or
// the parser's error is passed on.
Result<std::optional<std::uint64_t>> parse_optional(const std::optional<std::string>& value,
                                                    kvo::KvoResult<std::uint64_t> (*parse)(std::string_view)) {
    if (!value) return std::nullopt;
    auto parsed = parse(*value);
    if (!parsed) return fail(parsed.error());
    return *parsed;
}

// Sets the ceilings; the result tells whether a wall-clock limit (other
// than none) was given.
Result<bool> apply_resources(Profile& p, const ResourceSection& r, const ResourceDefaults& defaults) {
    auto mem = parse_optional(r.mem, kvo::parse_mem);
    if (!mem) return fail(mem.error());
    p.mem_bytes = mem->value_or(defaults.mem);
    p.max_procs = r.procs.value_or(defaults.procs);
    // A none word skips parsing, because parse_optional gets nullopt, and stores kNoWallSecs; wall
    // = none therefore returns false, just like an unset wall.
    const bool none = r.wall && is_none_word(*r.wall);
    auto wall = parse_optional(none ? std::nullopt : r.wall, kvo::parse_wall);
    if (!wall) return fail(wall.error());
    p.wall_secs = none ? kNoWallSecs : wall->value_or(defaults.wall);
    auto fsize = parse_optional(r.fsize, kvo::parse_mem);
    if (!fsize) return fail(fsize.error());
    // fsize and cpu have no phase defaults; leaving them unset leaves them empty in the profile.
    p.fsize_bytes = *fsize;
    auto cpu = parse_optional(r.cpu, kvo::parse_wall);
    if (!cpu) return fail(cpu.error());
    p.cpu_secs = *cpu;
    // True only when a real wall value was parsed; an unset or none wall gives false.
    return wall->has_value();
}

// Stops at the first refused entry; grants appended before it stay in the vector, but the caller
// then fails the whole plan.
Status append_user_grants(const Project& project, const std::vector<std::string>& entries,
                          std::vector<std::string>& to) {
    for (const auto& entry : entries) {
        auto grant = user_grant(project, entry);
        if (!grant) return fail(grant.error());
        to.push_back(std::move(*grant));
    }
    return {};
}

// uv reads settings from the user's and the system's uv.toml too. Every
// setting that decides what an install runs belongs in the project, where the
// trusted policy covers it and every machine agrees, so uv sees neither: the
// user's configuration directory is one that never exists (tarn creates
// nothing there, and no box can write the state directory itself).
void hide_uv_config(kvo::EnvPairs& env, const Locations& at) {
    env.emplace_back("UV_NO_SYSTEM_CONFIG", "1");
    env.emplace_back("XDG_CONFIG_HOME", text(at.no_config));
}

// The cache subdirectory is created before the profile is built, so UV_CACHE_DIR points at an
// existing directory; if creating it fails, the plan fails.
Result<PhaseProfile> provision_profile(const Locations& at, const PlanOptions& options) {
    if (auto made = fs::create_dir_all(at.provision_tmp / "cache"); !made) return fail(made.error());
    auto out = start("tarn-provision", IsolationClaim::Supervised, at.provision_tmp);
    Profile& p = out.profile;
    grant_read(p, options.uv);
    // Only the interpreter directory and this phase's tmp/provision area are written; the project
    // root is not among this phase's grants.
    grant_write(p, {at.interpreters, at.provision_tmp});
    // Egress is the fixed list of interpreter hosts; none of tarn.toml's network settings apply to
    // this phase.
    p.net_egress.assign(kProvisionHosts.begin(), kProvisionHosts.end());
    // Fixed ceilings that tarn.toml cannot change: 2 GiB of memory and a 30-minute wall.
    p.mem_bytes = 2147483648;
    p.wall_secs = 1800;
    p.tools = {"uv"};
    // The install phase sets UV_PYTHON_DOWNLOADS to never, so this phase is the only one that
    // fetches interpreters, into the directory install then only reads.
    out.env = {{"UV_PYTHON_INSTALL_DIR", text(at.interpreters)},
               {"UV_PYTHON_DOWNLOADS", "manual"},
               {"UV_PYTHON_INSTALL_BIN", "0"},
               {"UV_CACHE_DIR", text(at.provision_tmp / "cache")},
               {"TMPDIR", text(at.provision_tmp)},
               {"PATH", system_path()}};
    hide_uv_config(out.env, at);
    return out;
}

Result<PhaseProfile> install_profile(const Project& project, const Locations& at, const PlanOptions& options) {
    const InstallSection& install = project.config.install;
    // A staging workdir, when given, replaces the project root as the working directory.
    auto out = start("tarn-install", IsolationClaim::Supervised, options.workdir.value_or(project.root));
    Profile& p = out.profile;
    // A build backend runs here: the project stays read-only unless asked.
    if (!options.workdir && (options.in_place || install.project_writable)) {
        out.notes.push_back({kProjectWritableWarning, true});
    } else if (!options.workdir) {
        p.fs_read.push_back(text(project.root));
        out.workspace_read_only = true;
    }
    grant_read(p, options.uv);
    p.fs_read.push_back(text(at.interpreters));
    // User read grants go through user_grant, so an entry that reaches tarn's state or cache fails
    // the plan.
    if (auto ok = append_user_grants(project, install.read, p.fs_read); !ok) return fail(ok.error());
    grant_write(p, {at.venv, at.uv_cache, at.install_tmp});
    // Host mode leaves the allowlist out entirely; otherwise egress is PyPI plus each extra index,
    // and a non-empty allowlist rules out the process tier in automatic_tier.
    if (install.net == InstallNet::Host) {
        p.net_mode = NetMode::Host;
        out.notes.push_back({kInstallHostWarning, true});
    } else {
        p.net_egress.assign(kIndexHosts.begin(), kIndexHosts.end());
        p.net_egress.insert(p.net_egress.end(), install.extra_indexes.begin(), install.extra_indexes.end());
    }
    // The install defaults are 8 GiB of memory, 512 processes and a one-hour wall.
    if (auto ok = apply_resources(p, install.resources, {8589934592, 512, 3600}); !ok) return fail(ok.error());
    p.tools = {"uv"};
    out.env = {{"UV_PROJECT_ENVIRONMENT", text(at.venv)},
               {"UV_CACHE_DIR", text(at.uv_cache)},
               {"UV_PYTHON_INSTALL_DIR", text(at.interpreters)},
               {"UV_PYTHON_DOWNLOADS", "never"},
               {"TMPDIR", text(at.install_tmp)},
               {"PATH", system_path()},
               {"VIRTUAL_ENV", text(at.venv)},
               {"UV_COMPILE_BYTECODE", "1"}};
    hide_uv_config(out.env, at);
    // With UV_PYTHON set, uv does not read .python-version itself.
    auto python = project.python_request();
    if (!python) return fail(python.error());
    // No request means no UV_PYTHON is added.
    if (*python) out.env.emplace_back("UV_PYTHON", **python);
    return out;
}

// The host word returns early, so --allow-net hosts are ignored and no note is added about them.
// Otherwise the mode is deny and egress is the configured hosts plus the one-off hosts: a config
// of [a] with --allow-net b gives [a, b] and an unsaved-widening note.
void apply_run_network(PhaseProfile& out, const NetSpec& net, const std::vector<std::string>& allow_net) {
    Profile& p = out.profile;
    if (const auto* word = std::get_if<NetWord>(&net.value); word && *word == NetWord::Host) {
        p.net_mode = NetMode::Host;
        out.notes.push_back({kRunHostWarning, true});
        return;
    }
    p.net_mode = NetMode::Deny;
    // Without a host list, the profile's egress is kept as it was and only --allow-net entries are
    // appended.
    if (const auto* hosts = net.hosts()) p.net_egress = *hosts;
    p.net_egress.insert(p.net_egress.end(), allow_net.begin(), allow_net.end());
    if (!allow_net.empty())
        out.notes.push_back({fmt::format("--allow-net widened this run to {} (not saved; use `tarn allow` to keep it)",
                                         fmt::join(allow_net, ", ")),
                             false});
}

// Only run_profile calls this, so provision and install never receive secrets. A secret with an
// empty phase list goes to both run and shell; otherwise its list must contain this phase's text,
// so ["run"] excludes shell.
void apply_secrets(Profile& p, const Config& config, Phase phase) {
    for (const auto& [name, secret] : config.secrets) {
        const auto& phases = secret.phases;
        if (!phases.empty() && std::find(phases.begin(), phases.end(), to_text(phase)) == phases.end()) continue;
        p.secret_grants.push_back({name, secret.source, secret.inject, secret.ttl});
        p.secrets.push_back(name);
    }
}

Result<PhaseProfile> run_profile(const Project& project, const Locations& at, Phase phase,
                                 const PlanOptions& options) {
    const Config& config = project.config;
    // The agent profiles' names are what engages the credential proxy.
    const char* name = !options.agent                              ? "tarn-run"
                       : *options.agent == kvo::AgentRuntime::Codex ? "agent-codex"
                                                                    : "agent-claude";
    auto out = start(name, IsolationClaim::Process, project.root);
    Profile& p = out.profile;
    p.fs_read.push_back(text(at.venv));
    p.fs_read.push_back(text(at.interpreters));
    // Unlike install, run also takes user write grants, each checked by user_grant against tarn's
    // own directories.
    if (auto ok = append_user_grants(project, config.run.fs.read, p.fs_read); !ok) return fail(ok.error());
    grant_write(p, {at.scratch, at.run_tmp});
    if (auto ok = append_user_grants(project, config.run.fs.write, p.fs_write); !ok) return fail(ok.error());
    apply_run_network(out, config.run.net, options.allow_net);
    // The run defaults are 4 GiB of memory, 256 processes and a 30-minute wall.
    auto wall_given = apply_resources(p, config.run.resources, {4294967296, 256, 1800});
    if (!wall_given) return fail(wall_given.error());
    // A user-given wall only earns a note, because the interactive path does not enforce it; an
    // unset or none wall adds nothing.
    if (*wall_given) out.notes.push_back({kWallNote, false});
    // Configured pass-through names join those already in the profile and are then sorted and
    // de-duplicated, so a name listed twice appears once.
    p.env_pass.insert(p.env_pass.end(), config.run.env.pass.begin(), config.run.env.pass.end());
    std::sort(p.env_pass.begin(), p.env_pass.end());
    p.env_pass.erase(std::unique(p.env_pass.begin(), p.env_pass.end()), p.env_pass.end());
    apply_secrets(p, config, phase);
    p.allow_command_extractors = config.env.allow_command_secrets;
    if (p.allow_command_extractors) out.notes.push_back({kCommandSecretWarning, true});
    // PYTHONHOME is set to empty text rather than left out, and the venv's bin directory comes
    // before the fixed system path.
    out.env = {{"VIRTUAL_ENV", text(at.venv)},
               {"PATH", text(at.venv / "bin") + ":" + system_path()},
               {"TMPDIR", text(at.run_tmp)},
               {"PYTHONHOME", ""}};
    return out;
}

// Keeps the first occurrence of each entry, in order.
void drop_repeats(std::vector<std::string>& entries) {
    std::set<std::string> seen;
    // insert's second member is false for a repeat, so each later copy is erased; grant order is
    // kept, unlike fs_deny, which apply_common sorts.
    std::erase_if(entries, [&](const std::string& e) { return !seen.insert(e).second; });
}

// Runs once on every successfully built phase: the credential denies are added whatever the
// grants, fs_deny becomes sorted and unique, and the read and write grants lose repeats while
// keeping their order.
void apply_common(Profile& p) {
    p.fs_deny.insert(p.fs_deny.end(), kCredentialDenies.begin(), kCredentialDenies.end());
    std::sort(p.fs_deny.begin(), p.fs_deny.end());
    p.fs_deny.erase(std::unique(p.fs_deny.begin(), p.fs_deny.end()), p.fs_deny.end());
    drop_repeats(p.fs_read);
    drop_repeats(p.fs_write);
}

}  // namespace

// An absent path, such as when no uv was given, grants nothing.
void grant_read(Profile& profile, const std::optional<stdfs::path>& path) {
    if (path) profile.fs_read.push_back(text(*path));
}

void grant_write(Profile& profile, std::initializer_list<stdfs::path> paths) {
    for (const auto& path : paths) profile.fs_write.push_back(text(path));
}

// A fixed list rather than the caller's PATH, so a box never inherits the user's PATH entries; the
// Homebrew directories come first.
std::string system_path() {
    return "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

// Run and Shell share run_profile, which gets the phase for filtering secrets; the common denies
// are applied only when building succeeded, and a failure is returned unchanged.
Result<PhaseProfile> build_phase_profile(const Project& project, Phase phase, const PlanOptions& options) {
    const Locations at(project);
    Result<PhaseProfile> built = [&] {
        switch (phase) {
            case Phase::Provision: return provision_profile(at, options);
            case Phase::Install: return install_profile(project, at, options);
            case Phase::Run:
            case Phase::Shell: break;
        }
        return run_profile(project, at, phase, options);
    }();
    if (built) apply_common(built->profile);
    return built;
}

}  // namespace tarn
