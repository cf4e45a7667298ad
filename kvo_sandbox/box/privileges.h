// Resource limits, capabilities and no_new_privs: after this the box holds
// no privilege, not even as root, and can gain none through exec.
#pragma once

#include <optional>

#include "linux/box_instructions.h"
#include "failure.h"

namespace kvo::box {

// Soft = hard, so the box cannot raise them back; no core files.
Step apply_limits(const BoxInstructions& box);
// Every capability set emptied (bounding, ambient, inheritable, permitted,
// effective), then no_new_privs.
Step drop_privileges();

}  // namespace kvo::box
