/*
 * Decides whether a run goes through the credential proxy, starts it, and strips the real
 * credential from the box. engagement_for picks the credential from the host environment.
 * engage_at spawns the proxy with that credential and builds the box's environment, pointing at
 * the proxy's port with a fresh client token. scrub_box removes the agent's credential files and
 * variables from what the box would otherwise receive.
 */
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "credential_proxy/runtime.h"
#include "kvo/credential_proxy/credential_proxy.h"
#include "kvo/supervisor/supervisor.h"
#include "support/ascii_text.h"
#include "support/host_env.h"
#include "support/metadata_failure.h"

namespace kvo::credential_proxy {

namespace fs = std::filesystem;

// Only an explicit 0, false or off opts out, after trimming and ignoring case, so " OFF " counts.
// Any other value, or an unset variable, leaves the proxy on.
bool opted_out() {
    const auto value = host_env::text("KVO_CREDENTIAL_PROXY");
    if (!value) return false;
    const auto word = ascii_text::lower(ascii_text::trim(*value));
    return word == "0" || word == "false" || word == "off";
}

std::optional<std::string> nonempty_env(const char* name) {
    const auto value = host_env::text(name);
    if (!value || ascii_text::is_blank(*value)) return std::nullopt;
    return std::string(ascii_text::trim(*value));
}

// Returns nothing when the proxy is disabled or opted out, when the profile names no known
// runtime, or when none of the runtime's source variables holds a non-blank value. Otherwise the
// first set variable, in the runtime's source order, wins and decides between bearer and key. A
// token is minted only after a credential is found, and a failed mint is the only error.
KvoResult<std::optional<Engagement>> engagement_for(std::string_view profile_name, bool enabled) {
    if (!enabled || opted_out()) return std::nullopt;
    const auto runtime = agent_runtime_from_profile_name(profile_name);
    if (!runtime) return std::nullopt;
    for (const auto& source : row_of(*runtime).sources) {
        auto value = nonempty_env(std::string(source.variable).c_str());
        if (!value) continue;
        auto token = new_client_token();
        if (!token) return tl::unexpected(token.error());
        return Engagement{*runtime, {std::move(*value), source.bearer}, std::move(*token)};
    }
    return std::nullopt;
}

KvoError start_failure(const KvoError& cause) {
    return KvoError::metadata(
        fmt::format("credential proxy failed to start ({}) — refusing to run the box with its own credentials and "
                    "the full egress allowlist instead (fail-closed).",
                    cause.display()));
}

KvoResult<std::optional<EngagedProxy>> engage_at(std::string_view profile_name, bool enabled,
                                                 std::string_view box_host) {
    auto engagement = engagement_for(profile_name, enabled);
    if (!engagement) return tl::unexpected(engagement.error());
    if (!*engagement) return std::nullopt;
    auto& [runtime, credential, token] = **engagement;
    auto handle = spawn(runtime, std::move(credential), token);
    if (!handle) return tl::unexpected(start_failure(handle.error()));
    auto env = box_env_at(runtime, box_host, handle->port(), token);
    return EngagedProxy{std::move(*handle), std::move(env), runtime};
}

// Files are deleted first. A delete failure other than a missing file returns before any variable
// is removed, and a file that is already gone counts as scrubbed.
KvoResult<void> scrub_box(ResolvedPolicy& policy, EnvPairs& env, AgentRuntime runtime) {
    for (const auto& path : supervisor::cred_scrub_paths(policy.home_binds, runtime)) {
        std::error_code error;
        fs::remove(path, error);
        if (error && error != std::errc::no_such_file_or_directory)
            return metadata_failure(fmt::format(
                "credential proxy: cannot delete the agent's credential file {} from the box's home ({}) — refusing "
                "to run the box with the real credential in it (fail-closed).",
                display_path(path), error.message()));
    }
    const auto& names = credential_variables(runtime);
    const auto is_credential = [&](std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::erase_if(policy.profile.env_pass, is_credential);
    std::erase_if(env, [&](const auto& pair) { return is_credential(pair.first); });
    return {};
}

}  // namespace kvo::credential_proxy
