// Receipts: one JSON line per confined command in the project's receipt.jsonl
// (what ran, under which policy digest, how it ended, what was blocked).
// Nothing from the command's output or command line reaches the log before
// brokered secret values and credential-shaped text are scrubbed from it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec/denials.h"
#include "base/error.h"
#include "policy/policy.h"
#include "project/startup_hooks.h"

namespace tarn::receipt {

struct NetRecord {
    enum class Mode { Deny, Host, Allowlist };
    Mode mode = Mode::Deny;
    std::vector<std::string> egress{};
    std::optional<std::uint64_t> allowed{};
    std::optional<std::uint64_t> denied{};
    bool operator==(const NetRecord&) const = default;
};

struct Record {
    std::string ts{};  // YYYY-MM-DDThh:mm:ssZ
    std::uint64_t ts_ms = 0;
    std::string phase{};
    std::string tier{};
    std::string policy_digest{};
    std::vector<std::string> argv{};
    std::optional<std::int32_t> exit_code{};  // absent when a signal ended the command
    bool timed_out = false;
    // The box ceilings the run ran into: "mem" (an OOM kill), "procs" (a
    // failed fork); written when not empty.
    std::vector<std::string> limits_hit{};
    std::uint64_t wall_ms = 0;
    std::optional<std::uint64_t> cpu_ms{};
    std::optional<std::int64_t> max_rss_kb{};
    NetRecord net{};
    std::vector<Denial> denials{};
    // Distinct denials found beyond the kept ones; written when not 0.
    std::uint64_t denials_dropped = 0;
    std::vector<std::string> notes{};
    std::vector<std::string> secrets{};
    std::optional<std::string> output_tail{};
    // Bytes of the output left out between its kept ends; written when not 0.
    std::uint64_t output_dropped_bytes = 0;
    // What an install run changed of the environment's startup hooks.
    std::vector<HookChange> startup_hooks{};
    bool operator==(const Record&) const = default;
};

// What the execution layer knows about one finished run. Every member has a
// default, so callers name only what they set.
struct RunFacts {
    std::vector<std::string> argv{};
    std::optional<std::int32_t> exit_code{};
    bool timed_out = false;
    kvo::LimitsHit limits_hit{};
    std::uint64_t wall_ms = 0;
    std::optional<std::uint64_t> cpu_ms{};
    std::optional<std::int64_t> max_rss_kb{};
    std::string output{};
    // Bytes of the command's output that `output` leaves out, both streams.
    std::uint64_t output_dropped_bytes = 0;
    std::vector<std::string> secrets{};  // one summary line per grant
    // The plaintext values the broker produced: used only to scrub.
    std::vector<std::string> brokered_values{};
    std::vector<HookChange> startup_hooks{};
};

// One project's receipt log. Appended without a lock: each record is a single
// write to a file opened for appending, so concurrent commands add whole lines.
class Receipts {
public:
    explicit Receipts(const std::filesystem::path& state_dir);

    // Appends the run's record and returns it, denials included.
    Result<Record> record(const Plan& plan, RunFacts facts) const;
    // Every readable record, oldest first; a corrupt line is skipped, an
    // unreadable log reads as empty.
    std::vector<Record> read() const;
    Denials analyze(std::string_view output) const;

    std::filesystem::path path;  // {state}/receipt.jsonl
    // The environment and tarn's state: never writable by a confined command.
    std::array<std::filesystem::path, 2> roots;
};

// "YYYY-MM-DDThh:mm:ssZ" of milliseconds since the epoch, in UTC.
std::string utc_timestamp(std::uint64_t ts_ms);
// One compact JSON line (without its newline), members in log order.
Result<std::string> serialize(const Record& record);
// Absent when `line` is not a valid record.
std::optional<Record> parse(std::string_view line);

}  // namespace tarn::receipt
