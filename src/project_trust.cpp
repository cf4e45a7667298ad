// A project's policy compared with, and recorded as, its trusted baseline.
#include "fs.h"
#include "project.h"

namespace tarn {

PolicySnapshot Project::policy_snapshot() const {
    const auto path = root / "pyproject.toml";
    std::string text;
    // A missing or unreadable pyproject.toml leaves the text empty rather than failing.
    if (auto fd = fs::open_regular(path, 0))
        if (auto read = fs::read_bounded(std::move(*fd), path)) text = std::move(*read);
    return PolicySnapshot::of_project(config, text);
}

Verdict Project::verdict_against(const PolicySnapshot& snapshot) const {
    auto baseline = load_state().trusted;
    if (!baseline) return {Verdict::Unrecorded{}};
    // A baseline with another snapshot version is not compared at all.
    if (baseline->version != 1) return {Verdict::Incomparable{}};
    auto widenings = snapshot.widenings(*baseline);
    if (widenings.empty()) return {Verdict::Within{}};
    return {Verdict::Widened{std::move(widenings)}};
}

Status Project::record_snapshot(const PolicySnapshot& snapshot) const {
    // Goes through update_state, so the write happens under the state lock and is skipped when the
    // record already holds these values.
    return update_state([&](State& state) {
        state.project_root = kvo::display_path(root);
        state.trusted = snapshot;
        state.version = 1;
    });
}

}  // namespace tarn
