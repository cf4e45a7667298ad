// The trust baseline: a normalised snapshot of the policy the user last
// accepted. tarn.toml and pyproject.toml live where confined code can write,
// so before anything runs the current policy is compared with the snapshot
// and anything it grants beyond it is listed and refused.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace tarn {

// Narrowest to widest.
enum class NetLevel { Deny, Allowlist, Host };
std::string_view to_text(NetLevel level);

inline constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

struct Limits {
    std::uint64_t mem_bytes = 0;
    std::uint64_t wall_secs = 0;
    std::uint64_t procs = 0;
    std::uint64_t fsize_bytes = 0;
    std::uint64_t cpu_secs = 0;

    static Limits run_defaults();
    static Limits install_defaults();
    // The ceilings `resources` sets, `defaults` for the rest.
    static Limits of(const ResourceSection& resources, const Limits& defaults);
    bool operator==(const Limits&) const = default;
};

struct PolicySnapshot {
    std::uint32_t version = 0;
    NetLevel run_net = NetLevel::Deny;
    std::vector<std::string> run_hosts;
    std::vector<std::string> run_read;
    std::vector<std::string> run_write;
    std::vector<std::string> run_env_pass;
    NetLevel install_net = NetLevel::Deny;
    std::vector<std::string> install_indexes;
    std::vector<std::string> install_read;
    bool install_project_writable = false;
    bool install_cache_shared = false;
    std::optional<std::string> isolation;
    std::optional<std::string> image;
    std::optional<std::string> uv;
    bool allow_command_secrets = false;
    std::vector<std::string> secrets;
    Limits run_limits;
    Limits install_limits;
    std::optional<std::string> build_system;
    bool manifest_seen = false;
    std::optional<std::string> tool_uv;
    std::optional<std::string> uv_toml;   // digest of the project's uv.toml
    std::optional<std::string> in_place;  // why add/remove/lock would resolve in the project

    // The configuration part; the manifest part stays unseen.
    static PolicySnapshot of(const Config& config);
    // Both parts; `pyproject` is the text of pyproject.toml (empty when
    // unreadable), `uv_toml` that of uv.toml when the project has one.
    static PolicySnapshot of_project(const Config& config, std::string_view pyproject,
                                     const std::optional<std::string>& uv_toml);
    static PolicySnapshot defaults();
    PolicySnapshot with_manifest_from(const PolicySnapshot& other) const;
    // One text per grant this snapshot has beyond `baseline`, in a fixed order.
    std::vector<std::string> widenings(const PolicySnapshot& baseline) const;

    bool operator==(const PolicySnapshot&) const = default;
};

void to_json(nlohmann::ordered_json& j, const PolicySnapshot& s);
// Missing members take empty values; a member of the wrong type fails.
std::optional<PolicySnapshot> snapshot_from_json(const nlohmann::ordered_json& j);

// Appends "{label}: added {entries}" for the entries of `current` that
// `baseline` lacks.
void added(std::string_view label, const std::vector<std::string>& current, const std::vector<std::string>& baseline,
           std::vector<std::string>& out);
// Appends "{label}: {baseline} → {current}" on any change.
void changed(std::string_view label, const std::optional<std::string>& current,
             const std::optional<std::string>& baseline, std::vector<std::string>& out);

// The result of comparing the current policy with the baseline.
struct Verdict {
    struct Incomparable {};
    struct Unrecorded {};
    struct Within {};
    struct Widened {
        std::vector<std::string> widenings;
    };
    std::variant<Incomparable, Unrecorded, Within, Widened> kind;
};

}  // namespace tarn
