// Joining the box's cgroups, which the tool made and set.
#pragma once

#include "failure.h"
#include "linux/box_instructions.h"

namespace kvo::box {

// Moves this process into each cgroup before it starts anything, so the
// box's every process counts against the ceilings.
Step join_cgroups(const BoxInstructions& box);

}  // namespace kvo::box
