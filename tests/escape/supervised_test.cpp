// The supervised tier on Linux: the box's only way out is the allowlist
// proxy, which serves a listener inside the box's own network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "kvo/driver/host_probe.h"
#include "kvo/policy/resolve.h"
#include "kvo/driver/run_driver.h"
#include "kvo/supervisor/supervisor.h"
#include "kvo/unique_fd.h"
#include "http_server.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;

std::string probe() { return (fs::read_symlink("/proc/self/exe").parent_path() / "escape_probe").string(); }

TEST(Supervised, OnlyTheAllowlistThroughTheProxy) {
    ASSERT_TRUE(supervisor::preflight()) << supervisor::preflight().error().display();
    HttpServer listed, unlisted;
    std::string pattern = "/var/tmp/tarn-supervised-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path work = pattern;

    Profile p = Profile::builtin("tarn-install", IsolationClaim::Supervised);
    p.fs_read.push_back(fs::path(probe()).parent_path().string());
    p.net_egress = {"127.0.0.1:" + std::to_string(listed.port())};
    auto policy = resolve(p, probe_host_for(IsolationClaim::Supervised), host_tier_probes());
    ASSERT_TRUE(policy) << policy.error().display();

    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), probe());
        auto outcome = run_with_env(*policy, work, args, {});
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
        return outcome ? *outcome : ExecOutcome{};
    };
    const auto port = [](const HttpServer& s) { return std::to_string(s.port()); };

    auto allowed = run({"fetch", "127.0.0.1", port(listed)});
    EXPECT_EQ(allowed.exit_code, 0) << allowed.stdout_bytes << allowed.stderr_bytes;
    EXPECT_EQ(allowed.stdout_bytes, "HTTP/1.1 200 OK\nok\n");
    EXPECT_EQ(listed.served(), 1);

    auto refused = run({"fetch", "127.0.0.1", port(unlisted)});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.stdout_bytes.substr(0, 12), "HTTP/1.1 403");
    EXPECT_EQ(unlisted.served(), 0);

    // Around the proxy there is nothing: the box's loopback is its own.
    auto direct = run({"tcp", "127.0.0.1", port(listed)});
    EXPECT_EQ(direct.exit_code, 1);
    EXPECT_EQ(run({"tcp", "1.1.1.1", "80"}).exit_code, 1);
    EXPECT_EQ(listed.served(), 1);

    ASSERT_TRUE(allowed.egress.has_value());
    EXPECT_EQ(allowed.egress->total_allowed, 1u);
    ASSERT_TRUE(refused.egress.has_value());
    EXPECT_EQ(refused.egress->total_denied, 1u);
    fs::remove_all(work);
}

TEST(Supervised, WithoutEgressRulesNoProxyRuns) {
    std::string pattern = "/var/tmp/tarn-supervised-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Profile p = Profile::builtin("x", IsolationClaim::Supervised);
    auto policy = resolve(p, probe_host_for(IsolationClaim::Supervised), host_tier_probes());
    ASSERT_TRUE(policy);
    auto outcome = run_with_env(*policy, pattern, {"/bin/true"}, {});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_FALSE(outcome->egress.has_value());
    fs::remove_all(pattern);
}

TEST(Supervised, LinuxComponentsAllPresentHere) {
    const auto caps = supervisor::probe();
    std::vector<std::string> names;
    for (const auto& c : caps.components) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"landlock", "loopback-egress-proxy", "network-namespace",
                                               "syscall-filter"}));
    EXPECT_TRUE(caps.ready);
    EXPECT_TRUE(caps.missing().empty());
}

TEST(Supervised, CredentialScrubPathsFollowTheAgent) {
    std::vector<HomeBind> binds{{"/env/claude", "/home/u/.claude"}, {"/env/codex", "/home/u/.codex"},
                                {"/env/other", "/home/u/.config"}};
    EXPECT_EQ(supervisor::cred_scrub_paths(binds, AgentRuntime::Claude),
              std::vector<fs::path>{"/env/claude/.credentials.json"});
    EXPECT_EQ(supervisor::cred_scrub_paths(binds, AgentRuntime::Codex), std::vector<fs::path>{"/env/codex/auth.json"});
}

}  // namespace
}  // namespace kvo
