// `tarn status`: what tarn knows about the project and the confinement each
// phase would get right now. It plans and reads state; it runs nothing.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/phase_status.h"
#include "project/startup_hooks.h"

namespace tarn::cmd {

struct EnvironmentStatus {
    std::string path;
    bool exists = false;
    std::string provenance;
    std::optional<std::string> python;
    std::string lock;
    std::optional<std::string> last_sync;
    std::string venv_link;
    std::string size;
    std::vector<StartupHook> startup_hooks;
};

struct StatusOutput {
    std::string project;
    std::string key;
    std::optional<std::string> config;  // absent when there is no tarn.toml
    std::string state;
    EnvironmentStatus environment;
    std::vector<PhaseStatus> phases;  // install, then run
    std::vector<std::string> warnings;
};

void to_json(nlohmann::ordered_json& j, const EnvironmentStatus& e);
void to_json(nlohmann::ordered_json& j, const StatusOutput& o);

// The prose form on `out`, its warnings on `err`.
void render_status(const StatusOutput& o, std::ostream& out, std::ostream& err);

}  // namespace tarn::cmd
