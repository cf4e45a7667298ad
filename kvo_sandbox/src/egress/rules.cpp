/*
 * Turns net.egress text entries into AllowEntry rules and merges rule lists. parse_egress_rule
 * trims the entry and refuses reserved characters and extra colons. It then takes an optional port
 * off the end with split_port, lowercases the host and strips a wildcard prefix. Blank input
 * yields no rule, and bad input yields an error message. effective_egress joins a base list and an
 * extra list, dropping blanks and case-insensitive duplicates.
 */
#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "support/ascii_text.h"
#include "kvo/egress/proxy.h"

namespace kvo {

namespace {

using RuleResult = tl::expected<std::optional<AllowEntry>, std::string>;

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Counts the non-empty pieces between dots: "example.com" gives 2, "a..b" gives 2 and "com." gives
// 1.
std::size_t count_labels(std::string_view suffix) {
    std::size_t labels = 0;
    std::size_t start = 0;
    while (start <= suffix.size()) {
        const auto end = std::min(suffix.find('.', start), suffix.size());
        if (end > start) ++labels;
        start = end + 1;
    }
    return labels;
}

// Splits "host:port" when the text after the last colon is all digits.
tl::expected<std::optional<std::uint16_t>, std::string> split_port(std::string_view rule, std::string_view& host) {
    const auto colon = rule.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto digits = rule.substr(colon + 1);
    // With no colon, or a non-digit suffix as in "host:" or "host:abc", there is no port and the
    // whole text stays the host.
    if (digits.empty() || !all_digits(digits)) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports an out-of-range value for very long digit strings such as "99999999999";
    // 0 and 70000 fail the range test instead.
    if (ec != std::errc{} || end != digits.data() + digits.size() || value < 1 || value > 65535)
        return tl::unexpected(fmt::format(
            "net.egress entry '{}' has a port outside 1-65535 — refusing rather than falling back to an any-port "
            "rule (fail-closed).",
            rule));
    host = rule.substr(0, colon);
    return static_cast<std::uint16_t>(value);
}

}  // namespace

RuleResult parse_egress_rule(std::string_view text) {
    const std::string_view rule = ascii_text::trim(text);
    if (rule.empty()) return std::nullopt;
    if (rule.find_first_of(",@") != std::string_view::npos)
        return tl::unexpected(fmt::format(
            "net.egress entry '{}' contains ',' or '@', which the rule grammar reserves — refusing rather than "
            "emitting a rule that means something else (fail-closed). Split it into separate entries.",
            rule));
    if (std::count(rule.begin(), rule.end(), ':') > 1)
        return tl::unexpected(fmt::format(
            "net.egress entry '{}' looks like an IPv6 literal (more than one ':'), which the rule grammar cannot "
            "carry unambiguously — refusing rather than emitting a rule that means something else (fail-closed). "
            "Use a hostname, or an IPv4 address or CIDR.",
            rule));
    std::string_view host_text = rule;
    auto port = split_port(rule, host_text);
    if (!port) return tl::unexpected(std::move(port.error()));

    AllowEntry entry;
    entry.host = ascii_text::lower(host_text);
    entry.port = *port;
    // "*." is tried before ".", so "*.example.com" loses both characters. The break stops a second
    // strip, so "*..example.com" keeps ".example.com", which still counts as two labels.
    for (std::string_view prefix : {"*.", "."}) {
        if (!entry.host.starts_with(prefix)) continue;
        entry.host.erase(0, prefix.size());
        entry.wildcard = true;
        // A bare "*." or "." yields no rule rather than an error.
        if (entry.host.empty()) return std::nullopt;
        if (count_labels(entry.host) < 2)
            return tl::unexpected(fmt::format(
                "net.egress wildcard '{}' covers a single label — a suffix rule must name at least two (e.g. "
                "'*.example.com', not '*.com'). Refusing (fail-closed).",
                rule));
        break;
    }
    // An entry such as ":443" leaves an empty host and yields no rule.
    if (entry.host.empty()) return std::nullopt;
    return entry;
}

std::vector<std::string> effective_egress(const std::vector<std::string>& net_egress,
                                          const std::vector<std::string>& extra) {
    // When the base list is empty or all blank, the result is empty even if extra has entries.
    if (std::all_of(net_egress.begin(), net_egress.end(), ascii_text::is_blank)) return {};
    std::vector<std::string> merged;
    std::set<std::string> seen;
    for (const auto* rules : {&net_egress, &extra})
        for (const auto& rule : *rules) {
            const auto trimmed = ascii_text::trim(rule);
            // The first spelling wins: with "Example.com" followed by "example.com", only
            // "Example.com" is kept, in its trimmed form.
            if (!trimmed.empty() && seen.insert(ascii_text::lower(trimmed)).second) merged.emplace_back(trimmed);
        }
    return merged;
}

}  // namespace kvo
