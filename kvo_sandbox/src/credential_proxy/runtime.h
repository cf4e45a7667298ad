// The two agent runtimes: whose API each reaches, which host variables may
// hold its credential, and what the box is told instead.
#pragma once

#include <string_view>
#include <vector>

#include "kvo/policy/sandbox_policy.h"

namespace kvo::credential_proxy {

struct CredentialSource {
    std::string_view variable;
    bool bearer = false;
};

struct RuntimeRow {
    std::string_view api_host;
    std::vector<CredentialSource> sources;  // consulted in order
    std::vector<std::string_view> variables;  // the sources' names
    std::string_view base_url_variable;
    std::string_view token_variable;
};

const RuntimeRow& row_of(AgentRuntime runtime);

}  // namespace kvo::credential_proxy
