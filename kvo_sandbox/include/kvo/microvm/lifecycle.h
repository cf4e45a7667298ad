// A VM outlives the process that started it unless someone removes it. Each
// run's VM is removed by its guard on every way the run ends, and a marker
// file per live VM lets a later process remove the VMs of one that died.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kvo/microvm/launch.h"

namespace kvo::microvm {

// The marker of the VM `name`, in this user's private marker directory
// "kvo-msb-live-{uid}" in the temporary-files directory.
std::filesystem::path marker_path(const std::string& name);

// Removes the VM of every marker "kvo-{pid}-{n}" whose process is gone, and
// the marker. Markers of live processes, this one included, stay.
void reap_orphaned_sandboxes(const std::string& bin);

class TerminationWatch;

// Owns one VM while it lives: its name, a marker on disk, its preload
// script, and the termination signals (SIGTERM, SIGHUP, and SIGINT unless a
// terminal session owns it), caught so that the VM is removed before the
// process ends. Dropping it removes the VM, the marker and the script, then
// re-raises a signal it caught.
class SandboxGuard {
public:
    SandboxGuard(std::string bin, RunMode mode, PreloadFile preload);
    SandboxGuard(const SandboxGuard&) = delete;
    SandboxGuard& operator=(const SandboxGuard&) = delete;
    ~SandboxGuard();

    const std::string& name() const { return name_; }
    const std::filesystem::path& preload() const { return preload_->path(); }

private:
    std::string bin_;
    std::string name_;
    std::optional<std::filesystem::path> marker_;
    std::optional<PreloadFile> preload_;
    std::unique_ptr<TerminationWatch> watch_;
};

}  // namespace kvo::microvm
