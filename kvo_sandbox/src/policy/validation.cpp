// Whole-profile checks: contradictions, malformed grants and paths that would
// silently not be enforced are refused before any tier sees the profile.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "support/ascii_text.h"
#include "kvo/policy/resolve.h"
#include "support/metadata_failure.h"
#include "support/real_path.h"

namespace kvo {

namespace {

using Check = KvoResult<void> (*)(const Profile&);

KvoResult<void> check_browser_denies(const Profile& p) {
    for (const auto& entry : p.browser_deny)
        if (auto ok = validate_browser_deny(entry); !ok) return metadata_failure(ok.error());
    return {};
}

// Passing a proxy variable through would point the box past the allowlist
// proxy at the host's own proxy.
KvoResult<void> check_proxy_wiring(const Profile& p) {
    const bool has_rule = std::any_of(p.net_egress.begin(), p.net_egress.end(),
                                      [](const std::string& e) { return !ascii_text::is_blank(e); });
    if (!has_rule) return {};
    for (const auto& var : p.env_pass)
        if (is_proxy_wiring_var(var))
            return metadata_failure(fmt::format(
                "profile '{}': env.pass carries '{}', which is part of the egress proxy wiring. Passing it "
                "through would replace the allowlist proxy's address with the host's and let the box egress "
                "unfiltered — remove it from env.pass (fail-closed).",
                p.name, var));
    return {};
}

KvoResult<void> check_auth_grants(const Profile& p) {
    for (const auto& grant : p.auth)
        if (ascii_text::is_blank(grant.token_var))
            return metadata_failure(fmt::format(
                "profile '{}': auth grant for '{}' has no `token_var`. The proxy gates each request on a "
                "per-run token, so the box must be given it in the variable its client already sends as a "
                "credential (e.g. token_var = \"GH_TOKEN\"). Refusing rather than running a grant that answers "
                "403 forever (fail-closed).",
                p.name, grant.host));
    return {};
}

bool is_env_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

KvoResult<void> check_secret_grant(const SecretGrant& g, bool allow_command_extractors) {
    if (!is_env_name(g.name))
        return metadata_failure(fmt::format(
            "secret grant name '{}' is invalid — use ASCII letters, digits, '_' (it becomes an environment variable)",
            g.name));
    const std::string source = g.source.value_or("env:KVO_SECRET_" + g.name);
    const bool is_command = source.starts_with("command:");
    if (is_command && !allow_command_extractors)
        return metadata_failure(fmt::format(
            "secret grant '{}' uses a command: extractor (host-side code outside the sandbox) but the profile "
            "does not set `allow_command_extractors = true` (fail-closed)",
            g.name));
    if (!is_command && !source.starts_with("env:") && !source.starts_with("file:"))
        return metadata_failure(
            fmt::format("secret grant '{}' has unsupported source '{}' — use 'env:VAR', 'file:/abs/path', or "
                        "'command:<shell>' (fail-closed)",
                        g.name, source));
    const std::string inject = g.inject.value_or("env");
    if (inject != "env" && inject != "file")
        return metadata_failure(
            fmt::format("secret grant '{}' has unknown inject '{}' — use 'file' or 'env'", g.name, inject));
    return {};
}

KvoResult<void> check_secret_grants(const Profile& p) {
    for (const auto& grant : p.secret_grants)
        if (auto ok = check_secret_grant(grant, p.allow_command_extractors); !ok) return ok;
    return {};
}

KvoResult<void> check_persona(const Profile& p) {
    for (const auto& entry : p.persona) {
        if (entry.empty() || entry.starts_with('/'))
            return metadata_failure(fmt::format(
                "profile '{}' persona source '{}' must be a non-empty path relative to the worktree, not an "
                "absolute path (fail-closed)",
                p.name, entry));
        if (ascii_text::has_dotdot_component(entry))
            return metadata_failure(
                fmt::format("profile '{}' persona source '{}' must not escape the worktree with '..' (fail-closed)",
                            p.name, entry));
    }
    return {};
}

// Any entry counts here, even a blank one: below supervised nothing could
// enforce it, and the policy would read as if something did.
KvoResult<void> check_egress_claim(const Profile& p) {
    if (p.net_egress.empty() || p.isolation > IsolationClaim::Process) return {};
    return metadata_failure(fmt::format(
        "profile '{}' sets a net.egress domain allowlist, but isolation '{}' cannot enforce it (process-v1 "
        "supports net.mode deny|host only) — use a supervisor/container backend or drop net.egress (fail-closed)",
        p.name, to_text(p.isolation)));
}

// "~" expanded from HOME, then symbolic links resolved when the path exists;
// placeholders such as "$WORK" stay plain text. Only an absolute path is
// resolved: any other would be looked up in the working directory, often a
// project that confined code writes, where a link named "$WORK" could make
// a placeholder mean whatever it points to.
std::string normalise(const std::string& entry) {
    std::string expanded = entry;
    if (const char* home = std::getenv("HOME")) {
        if (entry == "~")
            expanded = home;
        else if (entry.size() > 2 && entry.starts_with("~/"))
            expanded = home + entry.substr(1);
    }
    if (!expanded.starts_with('/')) return expanded;
    return real_path(expanded).value_or(expanded);
}

bool contains(const std::string& grant, const std::string& deny) {
    const std::string_view stripped = std::string_view(grant).substr(0, grant.find_last_not_of('/') + 1);
    return deny == grant || ascii_text::is_below(deny, stripped);
}

// Landlock cannot subtract a child from a granted parent, so a grant that
// covers a deny would silently void the deny.
KvoResult<void> check_grants_over_denies(const Profile& p) {
    std::vector<std::string> denies;
    for (const auto& deny : p.fs_deny) denies.push_back(normalise(deny));
    for (const auto* grants : {&p.fs_read, &p.fs_write})
        for (const auto& grant : *grants) {
            const std::string g = normalise(grant);
            for (std::size_t i = 0; i < denies.size(); ++i)
                if (contains(g, denies[i]))
                    return metadata_failure(fmt::format(
                        "policy refused: granted path '{}' contains denied child '{}' (Landlock is "
                        "allowlist-only and cannot subtract a child from a granted parent — narrow the grant)",
                        grant, p.fs_deny[i]));
        }
    return {};
}

KvoResult<void> check_private_paths(const Profile& p) { return validate_private_paths(p.private_paths); }

}  // namespace

bool is_proxy_wiring_var(std::string_view name) {
    const std::string lowered = ascii_text::lower(name);
    return lowered == "http_proxy" || lowered == "https_proxy" || lowered == "no_proxy" || lowered == "all_proxy" ||
           lowered == "kvo_egress_proxy";
}

KvoResult<void> validate_profile(const Profile& profile) {
    constexpr std::array<Check, 8> checks = {
        check_browser_denies, check_proxy_wiring, check_auth_grants,        check_secret_grants,
        check_persona,        check_egress_claim, check_grants_over_denies, check_private_paths,
    };
    for (Check check : checks)
        if (auto ok = check(profile); !ok) return ok;
    return {};
}

}  // namespace kvo
