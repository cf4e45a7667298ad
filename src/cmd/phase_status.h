// The confinement one phase would get right now, as `tarn status` shows it
// and `tarn doctor` sums it up: planned, never run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "policy/policy.h"
#include "project/project.h"

namespace tarn::cmd {

struct PhaseStatus {
    std::string phase;
    std::optional<std::string> tier;  // absent when the phase cannot be planned
    std::string network;
    std::vector<std::string> writable;
    std::vector<std::string> readable;
    std::vector<std::pair<std::string, std::string>> resources;  // "mem", "procs", "wall" as present
    std::optional<std::string> policy_digest;
    std::vector<std::string> secrets;
    std::vector<std::string> notes;
    std::optional<std::string> unavailable;  // why the phase cannot be planned
};

void to_json(nlohmann::ordered_json& j, const PhaseStatus& s);

// Plans the phase with the uv path as its only option and summarises it.
PhaseStatus phase_status(const Project& project, Phase phase, const std::optional<std::filesystem::path>& uv);
// The summary of a plan, or of the planner's refusal.
PhaseStatus phase_status_of(const Project& project, Phase phase, const Result<Plan>& planned);

std::string describe_net(const Plan& plan);
std::string format_duration(std::uint64_t seconds);

}  // namespace tarn::cmd
