// A git hook or config that code in the box plants would later run on the
// host, unconfined, the next time the user runs git. The workspace is
// writable, and Landlock cannot carve .git/hooks out of it, so the box's
// mount namespace makes the repository's hooks and config read-only.
#pragma once

#include <string>

#include "failure.h"

namespace kvo::box {

// On the host, before the namespaces: a missing hooks directory or config
// file is created empty so there is something to cover; a symbolic link in
// their place is refused (a mount would land on its target and the link
// itself could be swapped).
Step prepare_git_guard(const std::string& git_dir);
// Inside the box's mount namespace.
Step bind_git_guard(const std::string& git_dir);

}  // namespace kvo::box
