// The system-call filter: closes the kernel interfaces a confined program
// has no business with (debugging other processes, namespaces, mounts, BPF,
// keyrings, terminal injection) and every socket family but IP (and UNIX
// when the policy asks).
#pragma once

#include "failure.h"

namespace kvo::box {

// Loads the filter, compiled when kvo-box was built (gen/); it survives
// exec. Must be the last step before execve, after no_new_privs.
Step load_seccomp(bool unix_sockets);

}  // namespace kvo::box
