// Egress under the microVM tier is enforced by the runtime itself: the
// allowlist becomes its deny-by-default rule tokens, parsed with the same
// grammar (and the same refusals) as the egress proxy's rules.
#include <algorithm>

#include <fmt/format.h>

#include "kvo/egress/proxy.h"
#include "kvo/microvm/launch.h"

namespace kvo::microvm {

KvoResult<RuleTokens> egress_rule_tokens(const std::vector<std::string>& rules) {
    RuleTokens tokens;
    const auto add = [&tokens](std::string token) {
        if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(std::move(token));
    };
    for (const auto& rule : rules) {
        auto entry = parse_egress_rule(rule);
        if (!entry) return tl::unexpected(KvoError::metadata(std::move(entry.error())));
        if (!*entry) continue;
        const auto& e = **entry;
        const auto port = e.port ? fmt::format(":tcp:{}", *e.port) : std::string();
        if (e.wildcard) {
            add(fmt::format("allow@domain={}{}", e.host, port));
            add(fmt::format("allow@suffix={}{}", e.host, port));
        } else {
            add(fmt::format("allow@{}{}", e.host, port));
        }
    }
    return tokens;
}

KvoResult<NetPlan> net_plan(const ResolvedPolicy& policy) {
    const auto rules = effective_egress(policy.profile.net_egress, policy.extra_egress);
    if (!rules.empty()) {
        auto tokens = egress_rule_tokens(rules);
        if (!tokens) return tl::unexpected(tokens.error());
        return NetPlan(std::move(*tokens));
    }
    if (policy.profile.net_mode == NetMode::Host) return NetPlan(PublicNetwork{});
    return NetPlan(NoNetwork{});
}

}  // namespace kvo::microvm
