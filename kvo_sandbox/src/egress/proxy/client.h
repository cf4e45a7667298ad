// One client connection of the egress proxy, from request head to tunnel.
#pragma once

#include "egress/proxy/clients.h"
#include "egress/tally.h"
#include "kvo/egress/proxy.h"

namespace kvo {

// Reads the request head, judges it against the list, counts it, and either
// answers with a refusal or relays the connection to its upstream.
void handle_proxy_client(UniqueFd connection, const AllowList& list, EgressTally& tally, ProxyClients& clients);

}  // namespace kvo
