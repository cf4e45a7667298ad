// state.json: what tarn knows about a project between commands. It lives in
// the project's state directory, outside the project, and is always replaced
// whole by an atomic write, so a reader never sees half a record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/trust.h"

namespace tarn {

enum class Provenance { Absent, Sandboxed, HostInstalled };

struct State {
    std::uint32_t version = 0;
    std::string project_root;
    Provenance provenance = Provenance::Absent;
    std::optional<std::string> python;
    std::optional<std::string> lock_hash;
    std::optional<std::uint64_t> last_sync_ms;
    std::optional<std::string> install_digest;
    std::optional<std::string> run_digest;
    std::optional<PolicySnapshot> trusted;

    // The record of a project that has none yet.
    static State fresh(std::string project_root);
    // Absent when `text` is not a usable record.
    static std::optional<State> parse(std::string_view text);
    // Pretty-printed JSON, every member present, in order.
    Result<std::string> serialize() const;

    bool operator==(const State&) const = default;
};

// Replaces `path` with `bytes`: a new 0600 temporary file beside it, flushed
// to stable storage, then renamed over it. Readers see the old content or the
// new, never a mix, and a failure leaves no temporary file behind.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tarn
