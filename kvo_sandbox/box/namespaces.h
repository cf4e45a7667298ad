// Namespaces: the box's own view of processes, mounts and (when the policy
// denies the network) of the network.
#pragma once

#include <optional>
#include <string>

#include "failure.h"

namespace kvo::box {

// unshare: mount and PID always; network when isolating; user when not
// root (it is what lets an ordinary user create the others). Takes effect
// for the next child: fork after it.
Step enter_namespaces(bool isolate_network);
// In the new network namespace only loopback exists; bring it up.
Step loopback_up();
// Keeps the box's mounts from propagating back to the host.
Step private_mounts();
// A /proc that shows only the box's processes; call as PID 1 of the box.
Step mount_proc();

}  // namespace kvo::box
