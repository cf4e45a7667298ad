// Building the environment from the lock file: dependencies first, then the
// project itself, both with the project directory read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "base/error.h"
#include "install/install.h"
#include "project/project.h"

namespace tarn::install {

Result<InstallOutput> sync_inner(bool json, const Project& project, const SyncArgs& args);

// What to tell the user when a build backend was refused a write into the project.
std::optional<std::string> read_only_project_hint(std::string_view stderr_text);

}  // namespace tarn::install
