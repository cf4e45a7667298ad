// The stand-in `msb` (msb_standin.sh beside this file) first on PATH, with
// its records, the tier's scratch directory, a workspace and the marker
// directory in one fresh directory under /var/tmp, probed afresh each time.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "policy_test_support.h"
#include "run_test_support.h"

namespace kvo::test {

using Call = std::vector<std::string>;

class StandinMsb {
public:
    StandinMsb() {
        std::filesystem::create_directories(bin());
        std::filesystem::create_symlink(MSB_STANDIN, bin() / "msb");
        for (const auto& dir : {records(), workspace(), tier_dir(), tmp()}) std::filesystem::create_directories(dir);
        ::chmod(tier_dir().c_str(), 0700);
    }

    std::filesystem::path bin() const { return dir_.path() / "bin"; }
    std::filesystem::path records() const { return dir_.path() / "records"; }
    std::filesystem::path workspace() const { return dir_.path() / "work"; }
    std::filesystem::path tier_dir() const { return dir_.path() / "tiers"; }
    std::filesystem::path tmp() const { return dir_.path() / "tmp"; }

    // Every call so far, in order, each its argument list.
    std::vector<Call> calls() const {
        std::vector<Call> out;
        std::istringstream lines(slurp(records() / "calls"));
        for (std::string line; std::getline(lines, line);) {
            Call call;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '\t');) call.push_back(field);
            out.push_back(std::move(call));
        }
        return out;
    }
    // The calls whose first argument is `verb`.
    std::vector<Call> calls_of(const std::string& verb) const {
        std::vector<Call> out;
        for (auto& call : calls())
            if (!call.empty() && call.front() == verb) out.push_back(call);
        return out;
    }
    // "{mode} {path}" of each preload script a run was given.
    std::string preloads() const { return slurp(records() / "preloads"); }

private:
    TempDir dir_;
    ScopedEnv path_{"PATH", bin().string() + ":/usr/bin:/bin"};
    ScopedEnv records_{"MSB_STANDIN_DIR", records().string()};
    ScopedEnv tmpdir_{"TMPDIR", tmp().string()};
    ScopedEnv fresh_{"KVO_NO_PROBE_CACHE", "1"};
    ScopedEnv version_{"MSB_STANDIN_VERSION", std::nullopt};
    ScopedEnv signal_{"MSB_STANDIN_SIGNAL", std::nullopt};
    ScopedEnv fail_{"MSB_STANDIN_RUN_FAIL", std::nullopt};
};

// The value that follows `option` in a call; empty when it has none.
inline std::string option_value(const Call& call, const std::string& option) {
    for (std::size_t i = 0; i + 1 < call.size(); ++i)
        if (call[i] == option) return call[i + 1];
    return {};
}

}  // namespace kvo::test
