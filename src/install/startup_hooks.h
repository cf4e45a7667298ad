// Looking at an environment for what Python or the shell will run on their
// own: .pth files, sitecustomize and usercustomize modules, and the commands
// the installed distributions put in bin. The look is bounded (entries per
// directory, bytes read in all) and never follows a link out of the
// environment; whatever cannot be read counts as running code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "exec/exec.h"
#include "project/project.h"
#include "project/startup_hooks.h"

namespace tarn::install {

// The host's command search path and the directories on it that are tarn's
// own (the environment's bin), whose commands shadow nothing.
struct HostPath {
    std::string path;
    std::filesystem::path own;
};

// Every startup hook of the environment at `venv`, in path order.
std::vector<StartupHook> scan_startup_hooks(const std::filesystem::path& venv, const HostPath& host);
// The project's environment, against this process's PATH.
std::vector<StartupHook> current_startup_hooks(const Project& project);
// What changed since the hooks last recorded for the project.
std::vector<HookChange> startup_hook_changes(const Project& project);
// startup_hook_changes, to run after an install run and keep in its receipt.
exec::AfterRun watch_startup_hooks(const Project& project);

}  // namespace tarn::install
