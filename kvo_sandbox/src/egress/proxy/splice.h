// Relays bytes both ways between a client and its upstream until both
// directions have ended.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "egress/proxy/clients.h"

namespace kvo {

// Judges what a client sends first: the bytes to forward, or nothing when
// the connection must close without forwarding any.
using OpeningCheck = std::function<std::optional<std::string>(int client)>;

// Each direction, at the end of its stream, shuts down the write side of
// its destination so the far peer sees the end too. With a check, the
// client's direction starts with it while the upstream's already flows, so a
// server that speaks first is heard; a refusal shuts both connections down.
void splice(const TrackedSocket& client, const TrackedSocket& upstream, const OpeningCheck& check = {});

}  // namespace kvo
