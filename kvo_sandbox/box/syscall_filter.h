// The system-call filter: closes the kernel interfaces a confined program
// has no business with (debugging other processes, namespaces, mounts, BPF,
// keyrings, terminal injection) and every socket family but IP (and UNIX
// when the policy asks).
#pragma once

#include "failure.h"

namespace kvo::box {

// Loads the filter; it survives exec. Must be the last step before execve.
Step load_seccomp(bool unix_sockets);

}  // namespace kvo::box
