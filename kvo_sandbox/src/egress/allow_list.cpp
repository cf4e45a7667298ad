/*
 * Holds the egress allowlist parsed from rules and answers two questions: may a host and port be
 * reached, and which addresses should be dialled for it. Hosts are normalised before matching.
 * pin_dns resolves exact-name entries ahead of time. allows and dial_addrs then prefer those
 * pinned addresses, so a name that resolves differently later still dials what was pinned.
 * Wildcard entries are never pinned.
 */
#include <algorithm>
#include <set>

#include "support/ascii_text.h"
#include "egress/address.h"
#include "egress/host.h"
#include "kvo/egress/proxy.h"

namespace kvo {

// For example, " Example.COM.. " becomes "example.com". Every trailing dot is removed, not just
// one.
std::string normalise_host(std::string_view host) {
    std::string_view h = ascii_text::trim(host);
    while (h.ends_with('.')) h.remove_suffix(1);
    return ascii_text::lower(h);
}

namespace {

// An entry with no port applies to every port.
bool considers(const AllowEntry& entry, std::uint16_t port) { return !entry.port || *entry.port == port; }

// For a wildcard entry "example.com", both "example.com" and "a.example.com" match.
// "badexample.com" does not, because the character before the suffix must be a dot.
bool matches_name(const AllowEntry& entry, std::string_view host) {
    if (!entry.wildcard) return entry.host == host;
    return host == entry.host ||
           (host.size() > entry.host.size() && host.ends_with(entry.host) &&
            host[host.size() - entry.host.size() - 1] == '.');
}

bool pins(const AllowEntry& entry, const IpAddress& ip) {
    return std::find(entry.pinned.begin(), entry.pinned.end(), ip) != entry.pinned.end();
}

}  // namespace

// One bad rule fails the whole list. A rule that parses to no entry is skipped.
KvoResult<AllowList> AllowList::parse(const std::vector<std::string>& rules) {
    AllowList list;
    for (const auto& rule : rules) {
        auto entry = parse_egress_rule(rule);
        if (!entry) return tl::unexpected(KvoError::metadata(std::move(entry.error())));
        if (*entry) list.entries_.push_back(std::move(**entry));
    }
    return list;
}

// Port 443 is used when an entry has none. A failed lookup keeps any earlier pins. The return
// value counts distinct addresses across all entries.
std::size_t AllowList::pin_dns() {
    std::set<IpAddress> distinct;
    for (auto& entry : entries_) {
        if (entry.wildcard) continue;
        auto resolved = resolve_host(entry.host, entry.port.value_or(443));
        if (!resolved.empty()) entry.pinned = std::move(resolved);
        distinct.insert(entry.pinned.begin(), entry.pinned.end());
    }
    return distinct.size();
}

bool AllowList::allows(std::string_view host, std::uint16_t port) const {
    const std::string h = normalise_host(host);
    const auto ip = IpAddress::parse(h);
    return std::any_of(entries_.begin(), entries_.end(), [&](const AllowEntry& entry) {
        if (!considers(entry, port)) return false;
        // An IP literal is allowed only if some entry pinned it, or if an exact entry was written
        // as that same literal. Wildcard names never match a literal.
        if (ip) return pins(entry, *ip) || (!entry.wildcard && entry.host == h);
        return matches_name(entry, h);
    });
}

std::vector<SocketAddress> AllowList::dial_addrs(std::string_view host, std::uint16_t port) const {
    const std::string h = normalise_host(host);
    // A literal is dialled as given.
    if (const auto ip = IpAddress::parse(h)) return {SocketAddress{*ip, port}};

    // A set removes duplicates shared between entries and sorts the result.
    std::set<SocketAddress> pinned;
    for (const auto& entry : entries_)
        if (considers(entry, port) && matches_name(entry, h))
            for (const auto& ip : entry.pinned) pinned.insert(SocketAddress{ip, port});
    if (!pinned.empty()) return {pinned.begin(), pinned.end()};

    std::vector<SocketAddress> fresh;
    for (const auto& ip : resolve_host(h, port))
        if (!is_internal(ip)) fresh.push_back(SocketAddress{ip, port});
    return fresh;
}

}  // namespace kvo
