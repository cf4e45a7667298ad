// Install runs: uv confined under an install-phase plan, and the one place
// where every install command settles what happened (output shown, denials,
// the environment recorded, the resolved policy kept for inspection).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "exec/exec.h"
#include "policy/policy.h"
#include "project/project.h"
#include "project/startup_hooks.h"
#include "uv/cli.h"

namespace tarn::install {

struct InstallOutput {
    std::vector<std::string> command{};  // the uv command line without the uv path
    std::string tier{};
    std::string policy_digest{};
    std::int32_t exit_code = 0;
    std::uint64_t wall_ms = 0;
    bool staged = false;
    std::vector<std::string> changed{};
    std::vector<std::string> warnings{};
    std::vector<std::string> notes{};
    std::vector<std::string> blocked{};
    // What the last run changed of the environment's startup hooks.
    std::vector<HookChange> startup_hooks{};
    // Not shown: uv failed for want of an interpreter.
    bool needs_python = false;
};

void to_json(nlohmann::ordered_json& j, const InstallOutput& o);

// What a caller knows about one finished uv run besides the plan.
struct Settle {
    uv::Line line{};  // with the uv path first
    bool staged = false;
    std::vector<std::string> changed{};
    std::vector<std::string> warnings{};
    bool record_state = false;
};

// The install-phase plan. `workdir` is a staging copy; none means the project root.
Result<Plan> install_plan(const Project& project, const std::filesystem::path& uv,
                          const std::optional<std::filesystem::path>& workdir, bool in_place);
// Plans, prints the plan's notes and runs `line` captured under `label`.
struct Ran {
    Plan plan;
    exec::Execution execution;
};
Result<Ran> run_install(const Project& project, const std::filesystem::path& uv, const uv::Line& line,
                        const std::optional<std::filesystem::path>& workdir, bool in_place, const std::string& label);

bool succeeded(const exec::Execution& execution);

// Shows the run, records the environment after a successful run when asked,
// keeps policy.{phase}.toml and builds the output record.
Result<InstallOutput> finish(const Project& project, const Plan& plan, const exec::Execution& execution,
                             Settle settle);

// The prose form, on `err`.
void render_install(const InstallOutput& output, std::ostream& err);

// Installs a managed interpreter under the provision phase; uv's exit status.
Result<int> provision(bool json, const Project& project, const std::filesystem::path& uv);

// The interpreter version pyvenv.cfg records, read without following links.
std::optional<std::string> venv_python(const Project& project);

}  // namespace tarn::install
