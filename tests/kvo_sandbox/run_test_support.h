// Helpers for the tests that start processes: policies, the text of a
// failure, and small file and process checks.
#pragma once

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kvo/error.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo::test {

// The Metadata message of a failure, or a marker that makes a comparison fail.
template <class T>
std::string metadata_of(const KvoResult<T>& result) {
    if (result) return "<succeeded>";
    const auto* m = std::get_if<KvoError::Metadata>(&result.error().kind());
    return m ? m->message : "<not Metadata: " + result.error().display() + ">";
}

inline ResolvedPolicy policy_for(IsolationClaim claim, std::uint64_t wall_secs = 600) {
    ResolvedPolicy policy;
    policy.claim = claim;
    policy.profile = Profile::builtin("test", claim);
    policy.profile.wall_secs = wall_secs;
    return policy;
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Gone, or a zombie waiting for a reaper that will never kill anything.
inline bool process_is_dead(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() &&
           (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

}  // namespace kvo::test
