// Staged resolution. Resolving runs the build backends of the project and of
// its dependencies, which are arbitrary code, so uv resolves in a copy kept in
// the state directory; only pyproject.toml and uv.lock ever come back, checked
// and without following links, because the install being staged can write
// anything in that copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.h"
#include "project/project.h"

namespace tarn::uv {

struct Stage {
    std::filesystem::path dir;
    // SHA-256 of the staged copies right after copying; absent when not copied.
    std::optional<std::string> manifest_digest;
    std::optional<std::string> lock_digest;
    std::optional<std::string> manifest;  // the staged manifest's text
};

struct StageResult {
    std::vector<std::string> applied;  // "pyproject.toml", then "uv.lock"
};

// Why the project must be resolved in place; absent when a copy will do.
// `pyproject` is empty when the manifest is unreadable.
std::optional<std::string> staging_for(std::string_view pyproject);

// Replaces <state directory>/stage with a fresh copy of the files resolution needs.
Result<Stage> prepare_stage(const Project& project);

// A staged file's text; absent when nothing is there. A link or a
// non-regular file is refused.
Result<std::optional<std::string>> read_staged(const std::filesystem::path& path);
Result<std::optional<std::string>> staged_digest(const std::filesystem::path& path);

// Copies the changed, valid manifest and lock file back into the project.
// A manifest changed beyond its dependency sections (or at all, unless
// `manifest_may_change`) refuses the copy-back, and nothing is written.
Result<StageResult> apply_stage(const Project& project, const Stage& stage, bool manifest_may_change);

// The parts of a manifest that changed beyond the dependency lists, as
// "[project] version", "[tool.uv]", "[build-system]", ...
std::vector<std::string> manifest_changes(const toml::table& before, const toml::table& after);

}  // namespace tarn::uv
