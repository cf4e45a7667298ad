// Relays bytes both ways between a client and its upstream until both
// directions have ended.
#pragma once

#include "egress_proxy_clients.h"

namespace kvo {

// Each direction, at the end of its stream, shuts down the write side of
// its destination so the far peer sees the end too.
void splice(const TrackedSocket& client, const TrackedSocket& upstream);

}  // namespace kvo
