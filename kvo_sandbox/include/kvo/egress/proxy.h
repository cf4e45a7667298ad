// The egress allowlist proxy: a loopback forward proxy through which a box
// reaches the network. It admits CONNECT tunnels and absolute-form HTTP
// requests to allowlisted hosts only, dials the addresses pinned when it
// started, closes a tunnel whose TLS ClientHello asks for another host than
// the tunnel's, and counts every destination it was asked for.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kvo/error.h"
#include "kvo/policy/sandbox_policy.h"
#include "kvo/unique_fd.h"

namespace kvo {

// An IPv4 or IPv6 address. IPv4 sorts before IPv6, then by address bytes.
struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4

    static IpAddress v4(std::array<std::uint8_t, 4> octets);
    // A strict literal (dotted quad or IPv6 text); anything else is not an address.
    static std::optional<IpAddress> parse(std::string_view text);
    std::string to_string() const;
    auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    auto operator<=>(const SocketAddress&) const = default;
};

// One parsed egress rule.
struct AllowEntry {
    std::string host;  // lower case; a suffix rule's suffix without "*." or "."
    bool wildcard = false;
    std::optional<std::uint16_t> port;  // when set, the only port admitted
    std::vector<IpAddress> pinned;      // resolved once by pin_dns
};

// Parses one rule: nothing for a blank rule, else the entry or the refusal.
tl::expected<std::optional<AllowEntry>, std::string> parse_egress_rule(std::string_view text);

class AllowList {
public:
    // The first bad rule refuses the whole list; blank rules are skipped.
    static KvoResult<AllowList> parse(const std::vector<std::string>& rules);

    // Resolves every named entry once; returns the count of distinct
    // addresses pinned. A pinned name is never resolved again.
    std::size_t pin_dns();
    bool allows(std::string_view host, std::uint16_t port) const;
    // Where an allowed request may be dialled, in order. A name resolved
    // now (not pinned) never yields an internal address.
    std::vector<SocketAddress> dial_addrs(std::string_view host, std::uint16_t port) const;

    const std::vector<AllowEntry>& entries() const { return entries_; }

private:
    std::vector<AllowEntry> entries_;
};

// The most bytes of a tunnel's opening that the proxy reads to find a TLS
// ClientHello; a ClientHello that needs more is refused.
inline constexpr std::size_t client_hello_limit = 16384;

// What the opening bytes of a tunnel say about the TLS server the client
// asks for.
struct ClientHelloScan {
    enum class Status : std::uint8_t {
        NotTls,      // the first byte does not begin a TLS handshake record
        Incomplete,  // so far a ClientHello: more bytes are needed to judge it
        Malformed,   // a TLS handshake that is not a ClientHello the proxy can read
        Complete,
    };
    Status status = Status::Incomplete;
    std::optional<std::string> server_name;  // when Complete: its host_name, if it names one
};

// Reads a ClientHello from the start of a tunnel, across as many records as
// it spans; bytes after the record that ends it are not looked at.
ClientHelloScan scan_client_hello(std::string_view opening);

// Loopback, private, link-local, site-local, documentation, multicast and
// reserved ranges, and the IPv6 ranges that embed an IPv4 address (NAT64, 6to4).
bool is_internal(const IpAddress& ip);

// The profile's rules followed by the extra ones, trimmed, without blanks or
// case-insensitive repeats; empty when the profile itself lists nothing.
std::vector<std::string> effective_egress(const std::vector<std::string>& net_egress,
                                          const std::vector<std::string>& extra);

class ProxyServer;

// A running proxy. Dropping the handle stops it: the accept thread ends,
// every open connection is shut down and every client thread is joined.
class ProxyHandle {
public:
    explicit ProxyHandle(std::unique_ptr<ProxyServer> server);
    ProxyHandle(ProxyHandle&&) noexcept;
    ProxyHandle& operator=(ProxyHandle&&) noexcept;
    ~ProxyHandle();

    std::uint16_t port() const;
    // At most 64 rows: destinations with a denial first, then the busiest,
    // then by host name.
    EgressSummary egress_summary() const;

private:
    std::unique_ptr<ProxyServer> server_;
};

// Listens on 127.0.0.1 at the pinned port, or at an ephemeral one when none
// is given or the pinned one cannot be taken (announced on standard error).
KvoResult<ProxyHandle> spawn_proxy_on(AllowList list, std::optional<std::uint16_t> pinned_port);

// Serves a socket that is already listening, possibly one bound inside the
// box's own network namespace; upstream connections are dialled from this
// process's namespace.
KvoResult<ProxyHandle> serve_proxy(AllowList list, UniqueFd listener);

}  // namespace kvo
