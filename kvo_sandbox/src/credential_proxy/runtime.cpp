/*
 * Builds one static row per agent runtime and answers every lookup through row_of, so the rows are
 * built once on first use and then shared by all callers. box_env_at turns a row into the
 * environment a box is given: its base-URL variable pointed at the proxy, its token variable
 * holding the proxy's token, and both spellings of NO_PROXY.
 */
#include "credential_proxy/runtime.h"

#include <fmt/format.h>

#include "kvo/credential_proxy/credential_proxy.h"

namespace kvo::credential_proxy {

namespace {

RuntimeRow row(std::string_view api_host, std::vector<CredentialSource> sources, std::string_view base_url_variable,
               std::string_view token_variable) {
    // The names are taken before the sources are moved, in the same order, so variables[i] always
    // names sources[i].
    std::vector<std::string_view> variables;
    for (const auto& source : sources) variables.push_back(source.variable);
    return {api_host, std::move(sources), std::move(variables), base_url_variable, token_variable};
}

}  // namespace

const RuntimeRow& row_of(AgentRuntime runtime) {
    static const RuntimeRow claude = row("api.anthropic.com",
                                         {{"ANTHROPIC_AUTH_TOKEN", true},
                                          {"ANTHROPIC_API_KEY", false},
                                          {"CLAUDE_CODE_OAUTH_TOKEN", true}},
                                         "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN");
    static const RuntimeRow codex = row("api.openai.com", {{"OPENAI_API_KEY", true}}, "OPENAI_BASE_URL", "OPENAI_API_KEY");
    // Any runtime other than Codex gets the claude row.
    return runtime == AgentRuntime::Codex ? codex : claude;
}

std::string_view api_host(AgentRuntime runtime) { return row_of(runtime).api_host; }

const std::vector<std::string_view>& credential_variables(AgentRuntime runtime) { return row_of(runtime).variables; }

EnvPairs box_env_at(AgentRuntime runtime, std::string_view box_host, std::uint16_t port, std::string_view token) {
    const auto& r = row_of(runtime);
    const auto no_proxy = fmt::format("localhost,127.0.0.1,{}", box_host);
    return {{std::string(r.base_url_variable), fmt::format("http://{}:{}", box_host, port)},
            {std::string(r.token_variable), std::string(token)},
            {"NO_PROXY", no_proxy},
            {"no_proxy", no_proxy}};
}

}  // namespace kvo::credential_proxy
