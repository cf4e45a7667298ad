// The first bytes a client sends into a CONNECT tunnel, judged before any
// of them reaches the upstream: a TLS ClientHello must ask for the host the
// tunnel was opened to, so that an allowed name on a shared front end cannot
// carry a request for another of its tenants.
#pragma once

#include <optional>
#include <string>

#include "egress/proxy/request.h"
#include "egress/tally.h"

namespace kvo {

// Reads the client's opening (at most client_hello_limit bytes, within
// client_read_timeout of the call) and returns the bytes to forward: those of
// a ClientHello naming the tunnel's host or no host, or of another protocol,
// or none when the client ends its side at once. Nothing when the tunnel
// must close: a ClientHello naming another host, malformed, or cut short by
// the client's end, the time limit or the size limit, and silence until the
// time limit. Each such refusal is counted as a denial in a row of its own,
// the tunnel's host followed by the reason (the tunnel itself stays counted
// as allowed); a read that fails closes the tunnel uncounted.
std::optional<std::string> admit_tunnel_opening(int client, const ProxyRequest& request, EgressTally& tally);

}  // namespace kvo
