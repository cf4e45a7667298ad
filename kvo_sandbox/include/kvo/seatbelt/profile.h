// Seatbelt profile generation: turns a resolved policy into the SBPL text that
// macOS's sandbox-exec enforces, plus the side information the launcher needs
// because macOS has no bind mounts. The profile is deny-by-default; grants
// come first and denies last, because in SBPL the last matching rule wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvo/policy/sandbox_policy.h"

namespace kvo::seatbelt {

struct SeatbeltOptions {
    // Loopback proxy ports the box may dial when the net mode is deny.
    std::vector<std::uint16_t> proxy_ports;
    // The invoking user's home directory, for "~" expansion.
    std::optional<std::filesystem::path> home;
    // Terminal grants and the agent configuration lockdown.
    bool interactive = false;
    // The repository's git paths, which the box must not write: filled by the launcher.
    std::vector<std::filesystem::path> git_paths;
};

struct SeatbeltPlan {
    std::string profile;
    // Environment redirects standing in for HOME-state bind mounts.
    std::vector<std::pair<std::string, std::string>> env;
    // (link inside the workspace, backing directory), one per private bind.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> links;
    std::filesystem::path root;  // canonical workspace root
    // State macOS cannot map, for the user.
    std::vector<std::string> notes;
};

// The whole profile text. Reads only the developer-tool locations.
std::string build_profile(const ResolvedPolicy& policy, const std::filesystem::path& root,
                          const SeatbeltOptions& options);

// The profile plus redirects, links and notes; root must be canonical.
SeatbeltPlan plan(const ResolvedPolicy& policy, const std::filesystem::path& root, const SeatbeltOptions& options);

// One rule, one item per line, items in byte order without duplicates, each
// firmlinked path under both its /private and its short spelling. kind is
// "subpath" or "literal". Nothing when paths is empty.
std::optional<std::string> rule(std::string_view action, std::string_view kind,
                                const std::vector<std::string>& paths);

// Backslash before '"' and '\'; nothing else changes.
std::string sbpl_escape(std::string_view text);

// "~" and "~/rest" against home; "$..." placeholders never reach a profile.
std::optional<std::string> expand_home(std::string_view path, const std::optional<std::filesystem::path>& home);

// Existing developer-tool directories, widened to the enclosing .app bundle.
std::vector<std::string> macos_developer_reads();

// Prints each distinct note to standard error once per process.
void report_unmapped(const std::vector<std::string>& notes);

}  // namespace kvo::seatbelt
