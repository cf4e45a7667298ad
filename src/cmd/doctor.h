// `tarn doctor`: what this host can enforce, which uv tarn would drive, and
// whether the current project's phases can be planned here.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "kvo/driver/capabilities.h"
#include "policy/policy.h"

namespace tarn::cmd {

struct TierStatus {
    std::string tier;
    bool available = false;
    std::optional<std::string> note;
};

struct PhaseVerdict {
    std::string phase;
    bool ok = false;
    std::string detail;
};

struct DoctorOutput {
    std::string os;
    std::string mechanism;
    std::string strongest_tier;
    bool syscall_filter = false;
    bool memory_limit = false;
    bool process_limit = false;
    // How each ceiling is held, or why it is not.
    std::string memory_limit_detail;
    std::string process_limit_detail;
    bool egress_allowlist = false;
    std::vector<TierStatus> tiers;
    std::vector<std::string> supervised_missing;
    std::optional<std::string> uv;
    std::vector<PhaseVerdict> verdicts;  // empty without a project
};

void to_json(nlohmann::ordered_json& j, const TierStatus& t);
void to_json(nlohmann::ordered_json& j, const PhaseVerdict& v);
void to_json(nlohmann::ordered_json& j, const DoctorOutput& o);

// The host half of the report, from the capability report and what the
// supervised tier lacks.
DoctorOutput host_report(const kvo::CapabilitiesReport& report, std::vector<std::string> supervised_missing);
PhaseVerdict phase_verdict(Phase phase, const Result<Plan>& planned);
void render_doctor(const DoctorOutput& o, std::ostream& out);

}  // namespace tarn::cmd
