// Filesystem confinement with Landlock: one ruleset granting exactly the
// policy's paths. Applies to root too; capabilities do not bypass it.
#pragma once

#include <set>
#include <string>

#include "linux/box_instructions.h"
#include "failure.h"
#include "kvo/unique_fd.h"

namespace kvo::box {

// Opens every granted path but those on the box's own /proc, in the box's
// view of the file system, stepping around the `sensitive` files (see
// sensitive_paths): the keeper builds this before its init starts.
tl::expected<UniqueFd, BoxFailure> build_ruleset(const BoxInstructions& box, const std::set<std::string>& sensitive);
// The grants on the box's /proc, added by the command once init has
// mounted it.
Step add_proc_grants(const UniqueFd& ruleset, const BoxInstructions& box);
// Needs no_new_privs; from here on the process and its children are confined.
Step restrict_self(const UniqueFd& ruleset);

}  // namespace kvo::box
