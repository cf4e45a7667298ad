// What a confined command may start and which variables it sees.
#include <algorithm>

#include <fmt/format.h>

#include "support/host_env.h"
#include "kvo/policy/resolve.h"
#include "support/metadata_failure.h"

namespace kvo {

// Passes when the profile lists no tools, or when either argv0 as given or its last component
// after '/' or '\\' is listed. For example, "/usr/bin/git" passes with "git" or "/usr/bin/git" in
// tools. The refusal names only the base.
KvoResult<void> check_tool_allowlist(const Profile& profile, std::string_view argv0) {
    const auto& tools = profile.tools;
    if (tools.empty()) return {};
    const auto slash = argv0.find_last_of("/\\");
    const std::string_view base = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
    if (std::find(tools.begin(), tools.end(), base) != tools.end() ||
        std::find(tools.begin(), tools.end(), argv0) != tools.end())
        return {};
    return metadata_failure(
        fmt::format("command '{}' is not in the profile '{}' tools allowlist ({}) — refusing (fail-closed)", base,
                    profile.name, fmt::join(tools, ", ")));
}

// Copies host values for the named variables, skipping names unset on the host, then writes the
// extras over them. An extra therefore wins over a passed variable with the same name.
std::map<std::string, std::string> apply_env_allowlist(const std::vector<std::string>& env_pass,
                                                       const EnvPairs& extras) {
    std::map<std::string, std::string> env;
    for (const auto& name : env_pass)
        if (auto value = host_env::text(name.c_str())) env[name] = std::move(*value);
    for (const auto& [name, value] : extras) env[name] = value;
    return env;
}

// Adds IS_SANDBOX=1 only for the four agent profile names. It does so only when neither the
// injected pairs nor env_pass already name it, so a caller's or host's value is not overridden.
EnvPairs augment_injected_env(const Profile& profile, EnvPairs injected) {
    constexpr std::string_view marker = "IS_SANDBOX";
    const auto& n = profile.name;
    const bool agent = n == "agent" || n == "browser" || n == "agent-codex" || n == "agent-claude";
    const bool named =
        std::any_of(injected.begin(), injected.end(), [&](const auto& p) { return p.first == marker; }) ||
        std::find(profile.env_pass.begin(), profile.env_pass.end(), marker) != profile.env_pass.end();
    if (agent && !named) injected.emplace_back(marker, "1");
    return injected;
}

}  // namespace kvo
