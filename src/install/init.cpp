/*
 * Carries out `tarn init`: picks the project directory, writes pyproject.toml and .python-version
 * when needed, links .venv to the managed environment, records the project's state and optionally
 * syncs. init_project runs the steps in order. guard creates the state directories, takes the
 * exclusive BoxLock and checks the trust snapshot; it runs first on a project that already exists
 * and again once the project is loaded. The resulting InitOutput is presented by to_json or
 * render_init.
 */
#include "install/init.h"

#include <cctype>

#include <fmt/format.h>

#include "config/config.h"
#include "cli/entry.h"
#include "project/box_lock.h"
#include "base/fs.h"
#include "install/sync.h"
#include "project/project.h"

namespace tarn::install {

namespace {

using kvo::display_path;

// A package name uv accepts: anything but ASCII letters, digits, "_", "-"
// and "." becomes "-", one per character.
std::string package_name(const std::filesystem::path& dir) {
    const auto last = dir.filename();
    // A path ending in a separator has an empty filename, so the name falls back to "app".
    if (last.empty()) return "app";
    std::string name;
    for (const unsigned char c : display_path(last)) {
        // A multi-byte character becomes one "-": its lead byte fails the ASCII test and its
        // continuation bytes are skipped, so "café" gives "caf-".
        if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already replaced
        name += (std::isalnum(c) != 0 && c < 0x80) || c == '_' || c == '-' || c == '.' ? static_cast<char>(c) : '-';
    }
    return name;
}

Result<std::filesystem::path> project_dir(const Ctx& ctx) {
    if (ctx.project_dir) {
        // An explicit directory is created first so canonicalize can resolve it; without one the
        // working directory is used as it is.
        if (auto made = fs::create_dir_all(*ctx.project_dir); !made) return fail(made.error());
        return fs::canonicalize(*ctx.project_dir);
    }
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(TarnError::io(".", SysError::from_errno(ec.value())));
    return cwd;
}

// Creates the state directories, holds the project for an install and
// refuses a policy wider than trusted.
Result<BoxLock> guard(const Ctx& ctx, const Project& project) {
    if (auto made = project.ensure_dirs(); !made) return fail(made.error());
    auto lock = BoxLock::exclusive(project);
    if (!lock) return fail(lock.error());
    if (auto guarded = ctx.guard_trust_snapshot(project); !guarded) return fail(guarded.error());
    return lock;
}

// "created" or "adopted".
Result<std::string> write_manifest(const std::filesystem::path& dir, const std::optional<std::string>& python) {
    const auto path = dir / "pyproject.toml";
    std::error_code ec;
    // An existing regular pyproject.toml is kept as it is; an error from is_regular_file reads as
    // false and leads to writing a new one.
    if (std::filesystem::is_regular_file(path, ec)) return "adopted";
    if (auto written = fs::write_no_follow(path, new_manifest(dir, python)); !written) return fail(written.error());
    return "created";
}

Result<std::string> link_venv(const Project& project, bool replace_venv, std::vector<std::string>& warnings) {
    if (replace_venv)
        if (auto replaced = project.replace_venv_directory(); !replaced) return fail(replaced.error());
    auto link = project.ensure_venv_link();
    if (!link) return fail(link.error());
    if (auto warning = link->warning()) warnings.push_back(std::move(*warning));
    // Taken before update_state so the callback can tell whether .venv is a real directory that
    // was left in place.
    const bool left_alone = link->is<VenvLink::Directory>();
    auto recorded = project.update_state([&](State& state) {
        state.version = 1;
        state.project_root = display_path(project.root);
        // Packages in a directory tarn did not build never passed the install boundary.
        if (state.provenance == Provenance::Absent && left_alone) state.provenance = Provenance::HostInstalled;
    });
    if (!recorded) return fail(recorded.error());
    return link_name(*link);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const InitOutput& o) {
    // "python" starts as null so the key is present even without a request; "sync" is added only
    // when a sync ran.
    j = {{"project", o.project},     {"state", o.state},
         {"venv", o.venv},           {"manifest", o.manifest},
         {"python", nullptr},        {"venv_link", o.venv_link},
         {"warnings", o.warnings}};
    if (o.python) j["python"] = *o.python;
    if (o.sync) j["sync"] = *o.sync;
}

std::string new_manifest(const std::filesystem::path& dir, const std::optional<std::string>& python) {
    // Without a request the manifest says requires-python = ">=3.9"; a request of "3.12" gives
    // ">=3.12".
    return fmt::format("[project]\nname = \"{}\"\nversion = \"0.1.0\"\nrequires-python = \">={}\"\ndependencies = []\n",
                       package_name(dir), python.value_or("3.9"));
}

std::string link_name(const VenvLink& link) {
    struct Visitor {
        std::string operator()(const VenvLink::Ours&) const { return "Ours"; }
        std::string operator()(const VenvLink::Dangling&) const { return "Dangling"; }
        std::string operator()(const VenvLink::Absent&) const { return "Absent"; }
        std::string operator()(const VenvLink::Directory&) const { return "Directory"; }
        std::string operator()(const VenvLink::OtherLink& l) const {
            return fmt::format("OtherLink(\"{}\")", display_path(l.target));
        }
        std::string operator()(const VenvLink::Foreign&) const { return "Foreign"; }
    };
    // std::visit calls the overload for the alternative that link.kind holds; only OtherLink
    // includes its target.
    return std::visit(Visitor{}, link.kind);
}

Result<InitOutput> init_project(const Ctx& ctx, const InitArgs& args) {
    // The request is written into the manifest and handed to uv: a quote or
    // a newline would rewrite pyproject.toml, a leading '-' would be a flag.
    if (args.python)
        if (auto problem = validate_python_request(*args.python))
            return fail(TarnError::other("--python " + *problem));
    auto dir = project_dir(ctx);
    if (!dir) return fail(dir.error());
    // A project that already exists is checked before anything is written into it.
    if (auto early = Project::at(*dir))
        if (auto guarded = guard(ctx, *early); !guarded) return fail(guarded.error());
    InitOutput output;
    auto manifest = write_manifest(*dir, args.python);
    if (!manifest) return fail(manifest.error());
    output.manifest = std::move(*manifest);
    if (args.python)
        if (auto written = fs::write_no_follow(*dir / ".python-version", *args.python + "\n"); !written)
            return fail(written.error());

    // The project is loaded again now that the manifest exists, and guard runs on it again; the
    // lock in `held` lives until return, so it covers linking and the sync.
    auto project = Project::at(*dir);
    if (!project) return fail(project.error());
    const auto held = guard(ctx, *project);
    if (!held) return fail(held.error());
    auto link = link_venv(*project, args.replace_venv, output.warnings);
    if (!link) return fail(link.error());
    output.venv_link = std::move(*link);
    output.project = display_path(project->root);
    output.state = display_path(project->state_dir);
    output.venv = display_path(project->venv_dir());
    output.python = args.python;
    if (!args.no_sync) {
        // Failing to run the sync is an error, but uv's own exit status is kept in output.sync and
        // reported by render_init.
        auto synced = sync_inner(ctx.json, *project, {.frozen = false, .extra = {}});
        if (!synced) return fail(synced.error());
        output.sync = std::move(*synced);
    }
    return output;
}

void render_init(const InitOutput& o, std::ostream& out, std::ostream& err) {
    out << fmt::format("{} pyproject.toml\n", o.manifest);
    out << fmt::format("  {:<13}{}\n  {:<13}{}\n  {:<13}{}\n", "project", o.project, "environment", o.venv, "state",
                       o.state);
    if (o.python) out << fmt::format("  {:<13}{} (written to .python-version)\n", "python", *o.python);
    for (const auto& warning : o.warnings) err << "warning: " << wrap(warning, 74, 9) << '\n';
    // Three endings: no sync ran, uv exited nonzero, or success; only the failure goes to `err`.
    if (!o.sync) out << "\nrun `tarn sync` to build the environment\n";
    else if (o.sync->exit_code != 0) err << fmt::format("\nthe environment was not built: uv exited {}\n", o.sync->exit_code);
    else out << "\nenvironment ready\n";
}

}  // namespace tarn::install
