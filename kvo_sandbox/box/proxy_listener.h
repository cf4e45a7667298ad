// The one way out of a supervised box: a listener on the box's loopback,
// owned by the tool's egress proxy.
#pragma once

#include <cstdint>

#include "failure.h"

namespace kvo::box {

// Listens on 127.0.0.1:port inside the box's network namespace and sends
// the listening descriptor over `channel` (SCM_RIGHTS). Nothing in the box
// keeps a copy.
Step hand_over_proxy_listener(uint16_t port, int channel);

}  // namespace kvo::box
