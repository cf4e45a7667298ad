// Joining the box's cgroups, which the tool made and set.
#pragma once

#include <sys/types.h>

#include "failure.h"
#include "kvo/unique_fd.h"
#include "linux/box_instructions.h"

namespace kvo::box {

// Moves the keeper into each of the box's v1 cgroups before anything else,
// so that every process of the box counts against the ceilings. The keeper
// is single-threaded and writes "0" to each tasks file, which moves the
// writing thread alone: the kernel then skips the process-wide lock that a
// write to cgroup.procs takes, and with it an RCU grace period (10 to 20 ms).
Step join_cgroups(const BoxInstructions& box);

// The box's cgroup v2 cgroup, opened before the box's view of the file
// system hides /sys; nothing when it has none.
tl::expected<UniqueFd, BoxFailure> open_init_cgroup(const BoxInstructions& box);

// Starts the box's init: forked, or, with a v2 cgroup open, cloned straight
// into it, which needs no move and so no grace period. Returns 0 in the
// child, as fork does.
tl::expected<pid_t, BoxFailure> start_init(const UniqueFd& init_cgroup, const BoxInstructions& box);

}  // namespace kvo::box
