// One connection from the box to the credential proxy: one request, checked,
// forwarded with the real credential, and its answer relayed.
#pragma once

#include <atomic>

#include "credential_proxy/state.h"
#include "egress/proxy/clients.h"
#include "kvo/unique_fd.h"

namespace kvo::credential_proxy {

// Every refusal is a status reply, after which the connection closes; a
// request that is refused never reaches the upstream. `stop` abandons a
// forward in progress.
void handle_client(UniqueFd connection, const ProxyState& state, ProxyClients& clients,
                   const std::atomic<bool>& stop);

}  // namespace kvo::credential_proxy
