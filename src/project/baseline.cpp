// A project's policy compared with, and recorded as, its trusted baseline.
#include <sys/stat.h>

#include "base/fs.h"
#include "project/project.h"

namespace tarn {

namespace {

std::optional<std::string> read_text(const stdfs::path& path) {
    auto text = fs::read_regular(path, 0);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// uv.toml as uv would meet it: absent, or its text. One that is there but
// cannot be read is still a change, and gets a text of its own.
std::optional<std::string> uv_toml_text(const stdfs::path& root) {
    const auto path = root / "uv.toml";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return read_text(path).value_or("uv.toml that could not be read");
}

}  // namespace

PolicySnapshot Project::policy_snapshot() const {
    return PolicySnapshot::of_project(config, read_text(root / "pyproject.toml").value_or(""), uv_toml_text(root));
}

Verdict Project::verdict_against(const PolicySnapshot& snapshot) const {
    auto baseline = load_state().trusted;
    if (!baseline) return {Verdict::Unrecorded{}};
    if (baseline->version != 1) return {Verdict::Incomparable{}};
    auto widenings = snapshot.widenings(*baseline);
    if (widenings.empty()) return {Verdict::Within{}};
    return {Verdict::Widened{std::move(widenings)}};
}

Status Project::record_snapshot(const PolicySnapshot& snapshot) const {
    return update_state([&](State& state) {
        state.project_root = kvo::display_path(root);
        state.trusted = snapshot;
        state.version = 1;
    });
}

}  // namespace tarn
