// Egress rules from a cloned repository's tarn.toml and `--allow-net`, one
// per line of the input, and the hosts code in the box asks the proxy for,
// one per line after the first empty line.
#include <algorithm>
#include <string>
#include <vector>

#include "support/ascii_text.h"
#include "egress/host.h"
#include "kvo/egress/proxy.h"
#include "targets.h"

namespace tarn::fuzz {

namespace {

// A rule admits its own name and, as a suffix rule, the names below it.
bool names(const kvo::AllowEntry& entry, std::string_view host) {
    return host == entry.host || (entry.wildcard && host.ends_with("." + entry.host));
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

int egress_rules(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = as_text(data, size);
    const auto blank = input.find("\n\n");
    const auto rule_lines = pieces(input.substr(0, blank), '\n');
    const std::vector<std::string> rules(rule_lines.begin(), rule_lines.end());
    std::vector<std::string> asked;
    if (blank != std::string_view::npos)
        for (const auto line : pieces(input.substr(blank + 2), '\n')) asked.emplace_back(line);

    for (const auto& rule : rules) (void)kvo::parse_egress_rule(rule);
    (void)kvo::effective_egress(rules, asked);
    const auto list = kvo::AllowList::parse(rules);
    if (!list) return 0;
    for (const auto& entry : list->entries())
        require(!entry.host.empty() && entry.host == kvo::ascii_text::lower(entry.host),
                "a rule names a lower-case host");
    for (const auto& host : asked) {
        const auto ip = kvo::IpAddress::parse(host);
        if (ip) (void)kvo::is_internal(*ip);
        for (const std::uint16_t port : {std::uint16_t{443}, std::uint16_t{80}}) {
            if (!list->allows(host, port)) continue;
            const auto name = kvo::normalise_host(host);
            const auto admits = [&](const kvo::AllowEntry& e) {
                return (!e.port || *e.port == port) && names(e, name);
            };
            require(std::any_of(list->entries().begin(), list->entries().end(), admits),
                    "an allowed host is one a rule names, on a port it admits");
            require(list->allows(upper(name) + ".", port),
                    "a host is allowed whatever its letter case and trailing dot");
        }
    }
    return 0;
}

}  // namespace tarn::fuzz
