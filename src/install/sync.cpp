#include "install/sync.h"

#include <iostream>
#include <system_error>

#include "cli/entry.h"
#include "base/fs.h"
#include "install/staged.h"
#include "install/startup_hooks.h"
#include "uv/uv.h"

namespace tarn::install {

namespace {

constexpr const char* kInstalling = "installing";

struct Step {
    Plan plan;
    exec::Execution execution;
};

// The install holds the project, so nothing confined rewrites the manifest
// between this read and uv's. One that cannot be read gets both steps.
bool installs_project(const Project& project) {
    auto text = fs::read_regular(project.root / "pyproject.toml", 0);
    return !text || uv::installs_project(*text);
}

// uv compiles the whole environment on every sync it is asked to compile
// in, even one that changed nothing: the steps run without, and one last
// step compiles once they changed something (or the environment has no
// bytecode yet).
Plan without_bytecode(Plan plan) {
    for (auto& [name, value] : plan.env)
        if (name == "UV_COMPILE_BYTECODE") value = "0";
    return plan;
}

// One sync: the two command lines, the read-only plan both run under, and
// what the recoveries found along the way.
class Sync {
public:
    Sync(bool json, const Project& project, const std::filesystem::path& uv, const SyncArgs& args)
        : json_(json),
          project_(project),
          uv_(uv),
          args_(args),
          full_(uv::sync_line(uv, args.frozen, false, args.extra)),
          dependencies_(uv::sync_line(uv, args.frozen, true, args.extra)),
          two_steps_(installs_project(project)) {}

    // No lock file yet: resolve one first. Gives the lock's output when it failed.
    Result<std::optional<InstallOutput>> lock_if_missing() {
        std::error_code ec;
        if (args_.frozen || std::filesystem::symlink_status(project_.root / "uv.lock", ec).type() ==
                                std::filesystem::file_type::regular)
            return std::nullopt;
        if (!json_) std::cerr << "no uv.lock yet — resolving dependencies first\n";
        auto locked = relock();
        if (!locked) return fail(locked.error());
        if (locked->exit_code != 0) return std::optional<InstallOutput>(std::move(*locked));
        return std::nullopt;
    }

    Result<InstallOutput> install() {
        auto planned = install_plan(project_, uv_, std::nullopt, false);
        if (!planned) return fail(planned.error());
        exec::print_notes(planned->notes, std::cerr);
        plan_ = without_bytecode(std::move(*planned));

        auto dependencies = run(first_line(), "installing dependencies");
        if (!dependencies) return fail(dependencies.error());
        auto latest = !succeeded(*dependencies) ? recover(std::move(*dependencies))
                      : two_steps_              ? project_step()
                                                : std::move(*dependencies);
        if (!latest) return fail(latest.error());
        Step result{plan_, std::move(*latest)};
        if (latest_is_project_step_ && !succeeded(result.execution)) {
            auto retried = retry_writable(std::move(result));
            if (!retried) return fail(retried.error());
            result = std::move(*retried);
        }
        if (succeeded(result.execution) && (environment_changed_ || !project_.venv_has_bytecode()))
            if (auto compiled = compile_bytecode(); !compiled) return fail(compiled.error());
        return finish(project_, result.plan, result.execution,
                      {.line = full_, .changed = std::move(changed_), .warnings = std::move(warnings_),
                       .record_state = true});
    }

private:
    Result<exec::Execution> run(const uv::Line& line, const char* label) {
        latest_is_project_step_ = &line == &full_;
        return noting_change(exec::run_captured(project_, plan_, line, label, watch_startup_hooks(project_)));
    }

    Result<exec::Execution> noting_change(Result<exec::Execution> execution) {
        if (execution && uv::reports_environment_change(execution->stderr_text)) environment_changed_ = true;
        return execution;
    }

    // The run phase cannot write a bytecode cache, so a module without one is
    // compiled again on every start: a failure here is worth a warning.
    Status compile_bytecode() {
        auto compiled = exec::run_captured(project_, plan_, uv::bytecode_line(uv_, args_.frozen, args_.extra),
                                           "compiling bytecode");
        if (!compiled) return fail(compiled.error());
        if (!succeeded(*compiled))
            warnings_.push_back("compiling the environment's bytecode failed, so every run compiles its imports "
                                "again; the next `tarn sync` tries again");
        return {};
    }

    Result<exec::Execution> project_step() { return run(full_, kInstalling); }

    // A project uv does not install needs one step: the full line, which
    // then installs exactly the dependencies.
    const uv::Line& first_line() const { return two_steps_ ? dependencies_ : full_; }

    // A retry: the project step follows only a successful dependency step.
    Result<exec::Execution> both_steps() {
        auto dependencies = run(first_line(), kInstalling);
        if (!dependencies || !succeeded(*dependencies) || !two_steps_) return dependencies;
        return project_step();
    }

    Result<InstallOutput> relock() {
        auto locked = lock_inner(json_, project_, uv_, false, false);
        if (!locked) return fail(locked.error());
        changed_.insert(changed_.end(), locked->changed.begin(), locked->changed.end());
        warnings_.insert(warnings_.end(), locked->warnings.begin(), locked->warnings.end());
        return locked;
    }

    // The dependency step failed. Each recovery is tried at most once: a
    // missing interpreter, then a stale lock.
    Result<exec::Execution> recover(exec::Execution latest) {
        if (uv::reports_missing_interpreter(latest.stderr_text)) {
            auto provisioned = provision(json_, project_, uv_);
            if (!provisioned) {
                warnings_.push_back("could not install a Python interpreter: " + provisioned.error().display());
            } else if (*provisioned == 0) {
                auto again = both_steps();
                if (!again) return fail(again.error());
                latest = std::move(*again);
            }
        }
        if (succeeded(latest) || args_.frozen || !uv::reports_stale_lock(latest.stderr_text)) return latest;
        if (!json_) std::cerr << "the lockfile is out of date — re-resolving\n";
        auto locked = relock();
        if (!locked) return fail(locked.error());
        if (locked->exit_code != 0) return latest;
        return both_steps();
    }

    // The project's own build backend may need to write into the source tree
    // (setuptools' egg-info); only this step gets that, and it is announced.
    Result<Step> retry_writable(Step failed) {
        const auto hint = read_only_project_hint(failed.execution.stderr_text);
        if (!hint) return failed;
        auto writable = install_plan(project_, uv_, std::nullopt, true);
        if (!writable) return fail(writable.error());
        *writable = without_bytecode(std::move(*writable));
        if (!json_)
            std::cerr << "note: "
                      << wrap("your project's build backend needs to write into your source tree (setuptools "
                              "creates *.egg-info there). Retrying that step with the project writable — the "
                              "dependencies were already installed with it read-only.",
                              74, 6)
                      << '\n';
        auto retried = noting_change(exec::run_captured(project_, *writable, full_, "building the project",
                                                          watch_startup_hooks(project_)));
        if (!retried) return fail(retried.error());
        if (!succeeded(*retried)) {
            warnings_.push_back(*hint);
            return failed;
        }
        warnings_.emplace_back(
            "your project's own build backend ran with write access to your source; dependency build backends did "
            "not");
        return Step{std::move(*writable), std::move(*retried)};
    }

    bool json_;
    const Project& project_;
    const std::filesystem::path& uv_;
    const SyncArgs& args_;
    uv::Line full_, dependencies_;
    bool two_steps_;
    bool environment_changed_ = false;
    Plan plan_{};
    // Only a failed project step is retried writable, never a dependency step.
    bool latest_is_project_step_ = false;
    std::vector<std::string> changed_{}, warnings_{};
};

}  // namespace

Result<InstallOutput> sync_inner(bool json, const Project& project, const SyncArgs& args) {
    auto uv = uv::find(project);
    if (!uv) return fail(uv.error());
    Sync sync(json, project, *uv, args);
    auto failed_lock = sync.lock_if_missing();
    if (!failed_lock) return fail(failed_lock.error());
    if (*failed_lock) return std::move(**failed_lock);
    return sync.install();
}

std::optional<std::string> read_only_project_hint(std::string_view stderr_text) {
    if (!uv::reports_refused_project_write(stderr_text)) return std::nullopt;
    return "the build backend tried to write into your project directory, which the install boundary keeps "
           "read-only. If that write is legitimate, set [install] project-writable = true in tarn.toml — a "
           "dependency's build backend will then run with write access to your source.";
}

}  // namespace tarn::install
