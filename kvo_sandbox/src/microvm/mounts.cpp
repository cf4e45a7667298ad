// The runtime's mount option is SOURCE:DEST[:MODE]: a host path holding ':'
// would shift its fields (and ',' may split the value), mounting something
// else than the policy names. Such paths are refused, never escaped.
#include <algorithm>

#include <fmt/format.h>

#include "kvo/microvm/launch.h"
#include "kvo/container/container.h"
#include "kvo/policy/git_dirs.h"
#include "support/metadata_failure.h"

namespace kvo::microvm {

namespace fs = std::filesystem;

KvoResult<void> check_spec_path(const fs::path& path, std::string_view label) {
    const auto& text = path.native();
    if (text.find(':') != std::string::npos)
        return metadata_failure(fmt::format(
            "microvm {} path contains ':' and cannot be represented in microsandbox's SOURCE:DEST spec syntax: {} — "
            "move the repo out of a colon'd path (fail-closed)",
            label, display_path(path)));
    if (text.find(',') != std::string::npos)
        return metadata_failure(fmt::format(
            "microvm {} path contains ',' and cannot be represented safely in microsandbox's mount syntax: {} — "
            "move the repo out of a path with a comma (fail-closed)",
            label, display_path(path)));
    return {};
}

KvoResult<void> check_mount_paths(const ResolvedPolicy& policy, const fs::path& workspace) {
    std::vector<std::pair<fs::path, std::string_view>> sources{{workspace, "workspace"}};
    for (const auto& bind : policy.cache_binds) sources.emplace_back(bind.host, "cache mount");
    if (policy.writable_cache) sources.emplace_back(policy.writable_cache->host, "writable cache mount");
    for (const auto& git : policy.git_mounts) sources.emplace_back(git.path, "in-box git mount");
    for (const auto& bind : policy.private_binds) sources.emplace_back(bind.backing, "private-path mount");
    if (policy.capture_spool) sources.emplace_back(*policy.capture_spool, "capture spool mount");
    if (policy.inbox) sources.emplace_back(*policy.inbox, "inbox mount");
    for (const auto& [path, label] : sources)
        if (auto ok = check_spec_path(path, label); !ok) return ok;
    return {};
}

KvoResult<std::vector<Overlay>> read_only_overlays(const fs::path& workspace) {
    std::vector<Overlay> overlays;
    for (const fs::path relative : {".claude/settings.json", ".codex/config.toml"})
        if (auto source = container::agent_config_mount_source(workspace, relative))
            overlays.push_back({std::move(*source), relative});
    const auto git = git_dirs::protected_paths(workspace);
    if (!git) return tl::unexpected(git.error());
    for (const auto& entry : *git) {
        // Git paths outside the workspace are not in the VM at all.
        auto relative = entry.path.lexically_relative(workspace);
        if (relative.empty() || *relative.begin() == "..") continue;
        const auto seen = [&](const Overlay& o) { return o.host == entry.path; };
        if (std::none_of(overlays.begin(), overlays.end(), seen)) overlays.push_back({entry.path, std::move(relative)});
    }
    // These mounts protect something: one the syntax cannot carry refuses
    // the run rather than leaving the file writable.
    for (const auto& overlay : overlays)
        if (auto ok = check_spec_path(overlay.host, "read-only workspace mount"); !ok) return tl::unexpected(ok.error());
    return overlays;
}

}  // namespace kvo::microvm
