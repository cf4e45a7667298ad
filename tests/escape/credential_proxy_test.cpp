// A supervised agent box on Linux whose host credential the credential
// proxy stands in for: the box is told the proxy's address and a per-run
// token, holds neither the credential's variable nor the agent's credential
// file, and reaches nothing but the proxy's listener. Without a host
// credential the same box goes through the allowlist proxy instead.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../kvo_sandbox/policy_test_support.h"
#include "kvo/driver/host_probe.h"
#include "kvo/driver/run_driver.h"
#include "kvo/policy/resolve.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

const std::string credential = "sk-escape-4a7f19c2";

std::string probe() { return (fs::read_symlink("/proc/self/exe").parent_path() / "escape_probe").string(); }

struct AgentRun {
    ExecOutcome env;      // /usr/bin/env in the box
    int direct_exit = 0;  // a connection past the proxy
    bool file_left = false;
};

AgentRun run_agent(const fs::path& work) {
    const fs::path copy = work / "claude-home";
    fs::create_directories(copy);
    std::ofstream(copy / ".credentials.json") << credential;
    Profile p = Profile::builtin("agent-claude", IsolationClaim::Supervised);
    p.fs_read.push_back(fs::path(probe()).parent_path().string());
    p.net_egress = {"api.anthropic.com"};
    p.env_pass.push_back("ANTHROPIC_API_KEY");
    auto policy = resolve(p, probe_host_for(IsolationClaim::Supervised), host_tier_probes());
    EXPECT_TRUE(policy) << policy.error().display();
    if (!policy) return {};
    policy->home_binds = {{copy, "/home/agent/.claude"}};
    AgentRun run;
    auto env = run_with_env(*policy, work, {"/usr/bin/env"}, {});
    EXPECT_TRUE(env) << env.error().display();
    if (env) run.env = *env;
    auto direct = run_with_env(*policy, work, {probe(), "tcp", "1.1.1.1", "443"}, {});
    EXPECT_TRUE(direct) << direct.error().display();
    if (direct) run.direct_exit = direct->exit_code.value_or(-1);
    run.file_left = fs::exists(copy / ".credentials.json");
    return run;
}

TEST(SupervisedAgent, TheCredentialProxyStandsInForTheHostCredential) {
    const test::TempDir work;
    const test::ScopedEnv opt_in("KVO_CREDENTIAL_PROXY", std::nullopt);
    const test::ScopedEnv token("ANTHROPIC_AUTH_TOKEN", std::nullopt);
    const test::ScopedEnv oauth("CLAUDE_CODE_OAUTH_TOKEN", std::nullopt);

    {
        const test::ScopedEnv key("ANTHROPIC_API_KEY", credential);
        const auto run = run_agent(work.path() / "engaged");
        const auto env = "\n" + run.env.stdout_bytes;  // every variable after a line break
        EXPECT_NE(env.find("\nANTHROPIC_BASE_URL=http://127.0.0.1:3128\n"), std::string::npos) << env;
        EXPECT_NE(env.find("\nANTHROPIC_AUTH_TOKEN=kvo-proxy-"), std::string::npos) << env;
        EXPECT_EQ(env.find(credential), std::string::npos) << env;
        EXPECT_EQ(env.find("HTTP_PROXY"), std::string::npos) << env;
        EXPECT_FALSE(run.file_left);
        EXPECT_EQ(run.direct_exit, 1);
    }
    // The control: without a host credential the allowlist proxy serves the
    // box, and the file and variables stay as the policy has them.
    {
        const test::ScopedEnv key("ANTHROPIC_API_KEY", std::nullopt);
        const auto run = run_agent(work.path() / "fallback");
        const auto env = "\n" + run.env.stdout_bytes;  // every variable after a line break
        EXPECT_NE(env.find("\nHTTP_PROXY=http://127.0.0.1:3128\n"), std::string::npos) << env;
        EXPECT_EQ(env.find("ANTHROPIC_BASE_URL"), std::string::npos) << env;
        EXPECT_TRUE(run.file_left);
        EXPECT_EQ(run.direct_exit, 1);
    }
}

}  // namespace
}  // namespace kvo
