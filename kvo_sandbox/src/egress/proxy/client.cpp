/*
 * Serves one proxy client from start to finish. It reads the request head, parses the target,
 * checks it against the allowlist and records the decision, then dials the upstream. Plain HTTP
 * heads are forwarded as read before relaying. CONNECT answers 200 and relays with a
 * tunnel-opening check. Every socket is tracked so that a proxy stop can interrupt it.
 */
#include "egress/proxy/client.h"

#include <sys/socket.h>

#include <optional>
#include <string>

#include "egress/proxy/request.h"
#include "egress/proxy/splice.h"
#include "egress/proxy/socket.h"
#include "egress/proxy/tunnel_opening.h"

namespace kvo {

namespace {

constexpr std::size_t head_limit = 16384;

constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view established = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Tries each address in order. An address whose socket cannot be made is skipped. A socket whose
// connect fails is closed and untracked at the end of its iteration. A stopping proxy abandons the
// remaining addresses.
std::optional<TrackedSocket> dial(const std::vector<SocketAddress>& addresses, ProxyClients& clients) {
    for (const auto& address : addresses) {
        UniqueFd fd = stream_socket_for(address);
        if (!fd) continue;
        auto socket = clients.track(std::move(fd));
        if (!socket) return std::nullopt;
        if (connect_to(socket->get(), address)) return socket;
    }
    return std::nullopt;
}

}  // namespace

void handle_proxy_client(UniqueFd connection, const AllowList& list, EgressTally& tally, ProxyClients& clients) {
    const auto client = clients.track(std::move(connection));
    if (!client) return;
    const auto head = read_head(client->get(), head_limit);
    if (!head) return;
    const auto request = parse_proxy_request(*head);
    if (!request) {
        send_all(client->get(), bad_request);
        return;
    }
    // The check uses the host as received; allows normalises it itself.
    const bool allowed = list.allows(request->host, request->port);
    // Refusals are counted too. Counting happens before any dial, so a request that later fails
    // with 502 still counts as allowed.
    tally.record(request->host, request->port, allowed);
    if (!allowed) {
        send_all(client->get(), forbidden);
        return;
    }
    const auto upstream = dial(list.dial_addrs(request->host, request->port), clients);
    if (!upstream) {
        send_all(client->get(), bad_gateway);
        return;
    }
    if (!request->tunnel) {
        // Nothing is relayed if forwarding the head fails.
        if (send_all(upstream->get(), *head)) splice(*client, *upstream);
        return;
    }
    if (send_all(client->get(), established))
        splice(*client, *upstream, [&](int fd) { return admit_tunnel_opening(fd, *request, tally); });
}

}  // namespace kvo

