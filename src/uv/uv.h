// Which uv tarn drives. uv runs as the first word of every install command
// line, so a uv that confined code could have replaced is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "base/error.h"
#include "project/project.h"

namespace tarn::uv {

// The canonical path of the first usable uv: [env] uv, TARN_UV, PATH, then
// the usual install locations. `config` may be null (outside a project).
// A version manager's shim found first is refused, not skipped.
Result<std::filesystem::path> find_for(const Config* config);
// The same for a project, refusing a configured uv that lies inside the
// project or its state directory.
Result<std::filesystem::path> find(const Project& project);
// The trimmed output of `uv --version`; absent when it cannot be run or fails.
std::optional<std::string> version(const std::filesystem::path& uv);

}  // namespace tarn::uv
