// Resolving operations (uv lock, add, remove) run the build backends of the
// project and its dependencies, so they run in a staging copy and only
// pyproject.toml and uv.lock come back. A project that cannot be staged, or
// --in-place, resolves in the project itself, and says so.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "install/install.h"
#include "project/project.h"
#include "uv/cli.h"

namespace tarn::install {

struct Resolve {
    uv::Line line;  // with the uv path first
    bool in_place = false;  // asked for with --in-place
    bool manifest_may_change = false;
};

Result<InstallOutput> staged_run(bool json, const Project& project, const std::filesystem::path& uv,
                                 const Resolve& resolve);
// The same, run once more after installing an interpreter when uv found none.
Result<InstallOutput> staged_operation(bool json, const Project& project, const std::filesystem::path& uv,
                                       const Resolve& resolve);

// `uv lock`, or `uv lock --check` in the project directory.
Result<InstallOutput> lock_inner(bool json, const Project& project, const std::filesystem::path& uv, bool check,
                                 bool in_place);

}  // namespace tarn::install
