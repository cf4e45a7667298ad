// Filesystem confinement with Landlock: one ruleset granting exactly the
// policy's paths. Applies to root too; capabilities do not bypass it.
#pragma once

#include "linux/box_instructions.h"
#include "failure.h"
#include "kvo/unique_fd.h"

namespace kvo::box {

// Opens every granted path now, while the helper still sees the whole tree.
tl::expected<UniqueFd, BoxFailure> build_ruleset(const BoxInstructions& box);
// Needs no_new_privs; from here on the process and its children are confined.
Step restrict_self(const UniqueFd& ruleset);

}  // namespace kvo::box
