#include "egress/proxy/tunnel_opening.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "support/ascii_text.h"
#include "egress/host.h"
#include "egress/proxy/socket.h"

namespace kvo {

namespace {

using Status = ClientHelloScan::Status;

// The box chooses both names: the summary shows them as printable ASCII,
// every other byte (and the backslash) escaped, cut after a DNS name's
// length.
std::string printable(std::string_view name) {
    constexpr std::size_t shown = 253;
    std::string out;
    for (const char c : name.substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') out.push_back(c);
        else out += fmt::format("\\x{:02x}", byte);
    }
    if (name.size() > shown) out += "...";
    return out;
}

// A server name is compared as a resolver would read it: without regard to
// ASCII case, and with one trailing dot or none.
bool names_tunnel_host(std::string_view server_name, std::string_view host) {
    if (server_name.ends_with('.')) server_name.remove_suffix(1);
    return ascii_text::lower(server_name) == normalise_host(host);
}

std::nullopt_t refuse(const ProxyRequest& request, std::string_view reason, EgressTally& tally) {
    tally.record(fmt::format("{} ({})", printable(request.host), reason), request.port, false);
    return std::nullopt;
}

// Appends what the client has sent, up to the size limit. Below zero on a
// failed read, zero at the client's end of stream.
ssize_t read_more(int client, std::string& opening) {
    const auto had = opening.size();
    opening.resize(client_hello_limit);
    ssize_t got = 0;
    do got = ::recv(client, opening.data() + had, opening.size() - had, 0);
    while (got < 0 && (errno == EINTR || errno == EAGAIN));
    opening.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return got;
}

}  // namespace

std::optional<std::string> admit_tunnel_opening(int client, const ProxyRequest& request, EgressTally& tally) {
    const auto deadline = Clock::now() + client_read_timeout;
    std::string opening;
    auto scan = scan_client_hello(opening);
    while (scan.status == Status::Incomplete) {
        if (opening.size() >= client_hello_limit) return refuse(request, "incomplete TLS ClientHello", tally);
        if (!wait_readable(client, deadline))
            return refuse(request,
                          opening.empty() ? fmt::format("nothing sent within {} s", client_read_timeout.count())
                                          : "incomplete TLS ClientHello",
                          tally);
        const auto got = read_more(client, opening);
        if (got < 0) return std::nullopt;
        // A client that ends its side before sending anything has asked for
        // nothing; one that ends it inside a ClientHello has asked for
        // something the proxy cannot judge.
        if (got == 0) {
            if (opening.empty()) return opening;
            return refuse(request, "incomplete TLS ClientHello", tally);
        }
        scan = scan_client_hello(opening);
    }
    if (scan.status == Status::Malformed) return refuse(request, "malformed TLS ClientHello", tally);
    if (scan.server_name && !names_tunnel_host(*scan.server_name, request.host))
        return refuse(request, "TLS ClientHello names " + printable(*scan.server_name), tally);
    return opening;
}

}  // namespace kvo
