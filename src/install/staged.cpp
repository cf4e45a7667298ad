/*
 * Runs uv's resolving commands either in a staging copy or, when --in-place is asked or
 * staging_for gives a reason, in the project itself. A staged run copies results back with
 * apply_stage. An in-place run compares digests of pyproject.toml and uv.lock from before and
 * after. staged_operation reruns once after provisioning an interpreter, and lock_inner stages a
 * plain lock but runs a check in the project.
 */
#include "install/staged.h"

#include <iostream>

#include <fmt/format.h>

#include "cli/entry.h"
#include "base/fs.h"
#include "base/util.h"
#include "uv/stage.h"

namespace tarn::install {

namespace {

constexpr const char* kResolving = "resolving";

// An absent or unreadable manifest gives an empty string rather than an error.
std::string read_manifest(const Project& project) {
    const auto path = project.root / "pyproject.toml";
    auto fd = fs::open_regular(path, 0);
    if (!fd) return {};
    auto text = fs::read_bounded(std::move(*fd), path);
    return text ? *text : std::string{};
}

struct Digests {
    std::optional<std::string> manifest, lock;
};

// Each digest is optional, so a digest present on only one side also counts as a difference in
// changed_between.
Digests digests(const Project& project) {
    return {util::sha256_file(project.root / "pyproject.toml"), util::sha256_file(project.root / "uv.lock")};
}

// A local path given to uv resolves against the staging copy, where only
// the manifest files are; uv then names a path inside the stage. Said in
// tarn's words, since uv's points at a directory the user never made.
std::optional<std::string> stage_path_hint(const std::string& uv_stderr, const std::filesystem::path& stage_dir) {
    std::error_code ec;
    const auto stage = std::filesystem::weakly_canonical(stage_dir, ec);  // as uv sees its working directory
    // Spaces become %20, so a path uv prints in URL form, such as /tmp/my stage as
    // /tmp/my%20stage, is matched too.
    std::string encoded = stage.string();
    for (std::size_t at = encoded.find(' '); at != std::string::npos; at = encoded.find(' ', at))
        encoded.replace(at, 1, "%20");
    // Only a mention followed by a slash counts, that is, a path inside the stage rather than the
    // stage directory itself.
    if (uv_stderr.find(stage.string() + "/") == std::string::npos && uv_stderr.find(encoded + "/") == std::string::npos)
        return std::nullopt;
    return "uv looked for a local path inside tarn's staging copy, which holds only pyproject.toml, uv.lock and "
           "a few top-level files. A local path resolves only in the project itself: rerun with --in-place "
           "(build backends then run with write access to your source for that command).";
}

// Lists only the files whose digests differ, so equal digests on both sides give an empty list.
std::vector<std::string> changed_between(const Digests& before, const Digests& after) {
    std::vector<std::string> changed;
    if (before.manifest != after.manifest) changed.emplace_back("pyproject.toml");
    if (before.lock != after.lock) changed.emplace_back("uv.lock");
    return changed;
}

// Only a successful run applies the stage back, passing whether the manifest may change. A failed
// one may get the stage-path hint as a warning.
Result<InstallOutput> run_staged(const Project& project, const std::filesystem::path& uv, const Resolve& resolve) {
    auto stage = uv::prepare_stage(project);
    if (!stage) return fail(stage.error());
    auto ran = run_install(project, uv, resolve.line, stage->dir, false, kResolving);
    if (!ran) return fail(ran.error());
    Settle settle{.line = resolve.line, .staged = true};
    if (succeeded(ran->execution)) {
        auto applied = uv::apply_stage(project, *stage, resolve.manifest_may_change);
        if (!applied) return fail(applied.error());
        settle.changed = std::move(applied->applied);
    } else if (auto hint = stage_path_hint(ran->execution.stderr_text, stage->dir)) {
        settle.warnings.push_back(std::move(*hint));
    }
    return finish(project, ran->plan, ran->execution, std::move(settle));
}

// Build backends get write access to the source for this one command.
Result<InstallOutput> run_in_place(bool json, const Project& project, const std::filesystem::path& uv,
                                   const Resolve& resolve, const std::string& reason) {
    // The note is printed only for text output. The in-place warning is still recorded in the
    // settle either way.
    if (!json)
        std::cerr << "note: "
                  << wrap(fmt::format("resolving in the project directory rather than a staging copy: {}. Dependency "
                                      "build backends run with write access to your source for this command.",
                                      reason),
                          74, 6)
                  << '\n';
    Settle settle{.line = resolve.line, .warnings = {fmt::format("resolved in-place ({})", reason)}};
    // Taken before the run, so a successful run can report which manifest files uv rewrote.
    const auto before = digests(project);
    auto ran = run_install(project, uv, resolve.line, std::nullopt, true, kResolving);
    if (!ran) return fail(ran.error());
    if (succeeded(ran->execution)) settle.changed = changed_between(before, digests(project));
    return finish(project, ran->plan, ran->execution, std::move(settle));
}

}  // namespace

Result<InstallOutput> staged_run(bool json, const Project& project, const std::filesystem::path& uv,
                                 const Resolve& resolve) {
    // --in-place takes precedence. Otherwise, a reason from staging_for means the manifest cannot
    // be staged, and no reason means a staging copy is used.
    const auto reason = resolve.in_place ? std::optional<std::string>("--in-place was requested")
                                         : uv::staging_for(read_manifest(project));
    if (reason) return run_in_place(json, project, uv, resolve, *reason);
    return run_staged(project, uv, resolve);
}

Result<InstallOutput> staged_operation(bool json, const Project& project, const std::filesystem::path& uv,
                                       const Resolve& resolve) {
    auto first = staged_run(json, project, uv, resolve);
    // An error, or a run that did not need Python, is returned unchanged.
    if (!first || !first->needs_python) return first;
    auto provisioned = provision(json, project, uv);
    if (!provisioned) {
        first->warnings.push_back("could not install a Python interpreter: " + provisioned.error().display());
        return first;
    }
    // A nonzero exit from provisioning returns the first result without adding a warning.
    if (*provisioned != 0) return first;
    return staged_run(json, project, uv, resolve);
}

Result<InstallOutput> lock_inner(bool json, const Project& project, const std::filesystem::path& uv, bool check,
                                 bool in_place) {
    const auto line = uv::lock_line(uv, check);
    // A plain lock rewrites uv.lock, so it goes through the staged path. The check runs directly
    // in the project with no stage.
    if (!check) return staged_operation(json, project, uv, {.line = line, .in_place = in_place});
    auto ran = run_install(project, uv, line, std::nullopt, false, "checking the lockfile");
    if (!ran) return fail(ran.error());
    return finish(project, ran->plan, ran->execution, {.line = line});
}

}  // namespace tarn::install
