// Dependency changes: resolved in a staging copy, then installed from the
// new lock file.
#pragma once

#include <filesystem>

#include "cmd/ctx.h"
#include "base/error.h"
#include "install/install.h"
#include "project/project.h"
#include "uv/cli.h"

namespace tarn::install {

// Prints the outcome (prose on standard error, or JSON) and gives its exit status.
Result<int> show(const Ctx& ctx, const InstallOutput& output);

Result<int> mutate(const Ctx& ctx, const Project& project, const std::filesystem::path& uv, const uv::Line& line,
                   bool in_place);

}  // namespace tarn::install
