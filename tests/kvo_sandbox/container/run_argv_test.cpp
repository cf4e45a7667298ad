// Podman's command line for a box: every option in its order, the network
// modes, what reaches the box's environment, and the mounts a ',' would
// corrupt.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kvo/container/container.h"
#include "policy_test_support.h"
#include "run_test_support.h"

namespace kvo::container {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

RunRequest request_for(const fs::path& work) {
    RunRequest request;
    request.runtime = Runtime{"podman", true};
    request.workspace = work;
    request.image = "localhost/img";
    request.name = "kvo-1-0";
    request.argv = {"python", "-c", "print(1)"};
    return request;
}

Args argv_of(const ResolvedPolicy& policy, const RunRequest& request) {
    auto args = build_run_argv(policy, request);
    EXPECT_TRUE(args) << test::metadata_of(args);
    return args ? *args : Args{};
}

bool has_run(const Args& args, const Args& run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

TEST(ContainerArgv, EveryOptionInOrder) {
    test::TempDir dir;
    const auto work = dir.path() / "w";
    fs::create_directories(work / ".claude");
    fs::create_directories(work / ".git");
    test::write_text(work / ".claude" / "settings.json", "{}");
    auto policy = test::policy_for(IsolationClaim::Container);
    policy.profile.mem_bytes = 4ULL << 30;
    policy.profile.max_procs = 64;
    policy.profile.fsize_bytes = 1024;
    policy.profile.env_pass = {};
    policy.cache_binds = {{"/c/uv", "/cache/uv"}};
    policy.writable_cache = RoBind{"/c/w", "/cache/w"};
    policy.git_mounts = {{"/r/repo.git", true}};
    policy.capture_spool = "/s/spool";
    policy.inbox = "/s/inbox";
    policy.private_binds = {{"/p/venv", "/.venv/"}};
    auto request = request_for(work);
    request.forwarded = {{"SECRET_TOKEN", "s3cr3t"}};
    request.managed_settings = "/t/managed/managed-settings.json";
    request.git_paths = {work / ".git"};
    const auto w = work.string();
    EXPECT_EQ(argv_of(policy, request),
              (Args{"podman", "run", "--rm", "--pull=never", "--name", "kvo-1-0", "--cap-drop=ALL",
                    "--security-opt=no-new-privileges", "--read-only", "--tmpfs", "/tmp:rw,nosuid,nodev,size=256m",
                    "--shm-size", "512m", "--mount", "type=bind,source=" + w + ",target=/work,rw", "-w", "/work",
                    "--ipc=private", "--mount", "type=bind,source=/c/uv,target=/cache/uv,ro", "--mount",
                    "type=bind,source=/c/w,target=/cache/w,rw", "--mount",
                    "type=bind,source=" + w + "/.claude/settings.json,target=/work/.claude/settings.json,ro",
                    "--mount", "type=bind,source=/r/repo.git,target=/r/repo.git,rw", "--mount",
                    "type=bind,source=" + w + "/.git,target=/work/.git,ro", "--mount",
                    "type=bind,source=/t/managed/managed-settings.json,target=/etc/claude-code/managed-settings.json,ro",
                    "--mount", "type=bind,source=/s/spool,target=/.kvo/spool,rw", "--mount",
                    "type=bind,source=/s/inbox,target=/.kvo/inbox,ro", "--mount",
                    "type=bind,source=/p/venv,target=/work/.venv,rw", "--userns=keep-id", "--memory",
                    std::to_string(4ULL << 30), "--pids-limit", "64", "--ulimit", "fsize=1024", "--network=none",
                    "--env", "SECRET_TOKEN", "localhost/img", "python", "-c", "print(1)"}));
}

TEST(ContainerArgv, SharedMemoryFollowsTheMemoryLimit) {
    const struct {
        std::optional<std::uint64_t> mem;
        const char* shm;
    } cases[] = {{std::nullopt, "64m"}, {256ULL << 20, "64m"}, {4ULL << 30, "512m"}, {16ULL << 30, "1024m"}};
    for (const auto& c : cases) {
        auto policy = test::policy_for(IsolationClaim::Container);
        policy.profile.mem_bytes = c.mem;
        const auto args = argv_of(policy, request_for("/w"));
        EXPECT_TRUE(has_run(args, {"--shm-size", c.shm})) << c.shm;
        EXPECT_EQ(has_run(args, {"--memory"}), c.mem.has_value());
    }
}

TEST(ContainerArgv, NetworkModes) {
    auto policy = test::policy_for(IsolationClaim::Container);
    auto request = request_for("/w");
    const auto deny = argv_of(policy, request);
    EXPECT_TRUE(has_run(deny, {"--network=none"}));

    request.network = Network::Host;
    const auto host = argv_of(policy, request);
    EXPECT_FALSE(std::any_of(host.begin(), host.end(), [](const auto& a) { return a.starts_with("--network"); }));

    // The allowlist: the box joins the proxy's namespace, which has nothing
    // but loopback, and gets the seven proxy variables.
    request.network = Network::Proxy;
    request.netns = "/proc/42/ns/net";
    const auto proxy = argv_of(policy, request);
    const std::string url = "http://host.containers.internal:3128";
    EXPECT_TRUE(has_run(proxy, {"--network=ns:/proc/42/ns/net", "--add-host=host.containers.internal:127.0.0.1"}));
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "KVO_EGRESS_PROXY"})
        EXPECT_TRUE(has_run(proxy, {"--env", std::string(name) + "=" + url})) << name;
    EXPECT_TRUE(has_run(proxy, {"--env", "NO_PROXY=localhost,127.0.0.1,host.containers.internal"}));
    EXPECT_FALSE(has_run(proxy, {"--userns=keep-id"}));

    // The credential proxy alone: the same namespace, none of the variables.
    request.network = Network::Credential;
    const auto credential = argv_of(policy, request);
    EXPECT_TRUE(has_run(credential, {"--network=ns:/proc/42/ns/net"}));
    EXPECT_FALSE(has_run(credential, {"--env", "HTTPS_PROXY=" + url}));
}

TEST(ContainerArgv, ProxyWiringFromTheHostNeverReachesAProxiedBox) {
    ::setenv("HTTPS_PROXY", "http://host-proxy:8080", 1);
    ::setenv("KVO_TEST_PASSED", "1", 1);
    auto policy = test::policy_for(IsolationClaim::Container);
    policy.profile.env_pass = {"HTTPS_PROXY", "KVO_TEST_PASSED", "KVO_TEST_UNSET"};
    auto request = request_for("/w");
    request.forwarded = {{"http_proxy", "http://elsewhere:1"}};
    const auto plain = argv_of(policy, request);
    EXPECT_TRUE(has_run(plain, {"--env", "HTTPS_PROXY"}));
    EXPECT_TRUE(has_run(plain, {"--env", "KVO_TEST_PASSED"}));
    EXPECT_FALSE(has_run(plain, {"--env", "KVO_TEST_UNSET"}));

    request.network = Network::Proxy;
    request.netns = "/proc/42/ns/net";
    const auto proxied = argv_of(policy, request);
    EXPECT_FALSE(has_run(proxied, {"--env", "HTTPS_PROXY"}));
    EXPECT_FALSE(has_run(proxied, {"--env", "http_proxy"}));
    EXPECT_TRUE(has_run(proxied, {"--env", "KVO_TEST_PASSED"}));
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("KVO_TEST_PASSED");
}

TEST(ContainerArgv, SecretValuesStayOffTheCommandLine) {
    auto request = request_for("/w");
    request.forwarded = {{"API_KEY", "value-that-must-not-show"}};
    const auto args = argv_of(test::policy_for(IsolationClaim::Container), request);
    EXPECT_TRUE(has_run(args, {"--env", "API_KEY", "localhost/img"}));
    for (const auto& arg : args) EXPECT_EQ(arg.find("value-that-must-not-show"), std::string::npos);
}

TEST(ContainerArgv, TerminalModes) {
    auto request = request_for("/w");
    request.terminal = Terminal::Interactive;
    EXPECT_TRUE(has_run(argv_of(test::policy_for(IsolationClaim::Container), request), {"run", "-i", "--rm"}));
    request.terminal = Terminal::InteractiveTty;
    EXPECT_TRUE(has_run(argv_of(test::policy_for(IsolationClaim::Container), request), {"run", "-i", "-t", "--rm"}));
}

TEST(ContainerArgv, ReadOnlyWorkspaceForInstalls) {
    auto policy = test::policy_for(IsolationClaim::Container);
    policy.workspace_read_only = true;
    EXPECT_TRUE(has_run(argv_of(policy, request_for("/w")), {"--mount", "type=bind,source=/w,target=/work,ro"}));
}

TEST(ContainerArgv, ShimMountsTheImageUnderItsOwnShell) {
    auto request = request_for("/w");
    request.shim = ShimPlan{"/t/shim/sh", "/t/spool"};
    EXPECT_TRUE(has_run(argv_of(test::policy_for(IsolationClaim::Container), request),
                        {"--mount", "type=image,source=localhost/img,destination=/.kvo/orig", "--mount",
                         "type=bind,source=/t/shim/sh,target=/bin/sh,ro", "--mount",
                         "type=bind,source=/t/shim/sh,target=/bin/bash,ro", "--mount",
                         "type=bind,source=/t/spool,target=/.kvo/spool,rw"}));
}

// A ',' would let a path add mount fields of its own: a mount that keeps
// something from the box refuses the run, an optional one is left out.
TEST(ContainerArgv, CommasInMountPaths) {
    auto policy = test::policy_for(IsolationClaim::Container);
    auto request = request_for("/w");
    request.managed_settings = "/t,x/managed-settings.json";
    policy.capture_spool = "/s,target=/etc/spool";
    policy.inbox = "/s/in,box";
    const auto optional = argv_of(policy, request);
    EXPECT_FALSE(std::any_of(optional.begin(), optional.end(), [](const auto& a) {
        return a.starts_with("type=bind") && a.find(",target=/work,") == std::string::npos;
    }));

    const struct {
        const char* what;
        void (*apply)(ResolvedPolicy&, RunRequest&);
    } refused[] = {
        {"git path", [](ResolvedPolicy&, RunRequest& r) { r.git_paths = {"/w/a,b/.git"}; }},
        {"git mount", [](ResolvedPolicy& p, RunRequest&) { p.git_mounts = {{"/r/a,rw", false}}; }},
        {"cache bind", [](ResolvedPolicy& p, RunRequest&) { p.cache_binds = {{"/c,rw", "/cache"}}; }},
        {"private bind", [](ResolvedPolicy& p, RunRequest&) { p.private_binds = {{"/p,q", "venv"}}; }},
    };
    for (const auto& c : refused) {
        auto p = test::policy_for(IsolationClaim::Container);
        auto r = request_for("/w");
        c.apply(p, r);
        EXPECT_NE(test::metadata_of(build_run_argv(p, r)).find("contains ','"), std::string::npos) << c.what;
    }
}

TEST(ContainerArgv, AgentConfigIsMountedOnlyWhenARegularFileInside) {
    test::TempDir dir;
    const auto work = dir.path() / "w";
    fs::create_directories(work / ".claude");
    fs::create_directories(work / ".codex");
    test::write_text(dir.path() / "outside.json", "{}");
    fs::create_symlink(dir.path() / "outside.json", work / ".claude" / "settings.json");
    test::write_text(work / ".codex" / "config.toml", "");
    EXPECT_EQ(agent_config_mount_source(work, ".claude/settings.json"), std::nullopt);
    EXPECT_EQ(agent_config_mount_source(work, ".codex/config.toml"), work / ".codex" / "config.toml");
    const auto args = argv_of(test::policy_for(IsolationClaim::Container), request_for(work));
    EXPECT_FALSE(std::any_of(args.begin(), args.end(),
                             [](const auto& a) { return a.find(".claude/settings.json") != std::string::npos; }));
    EXPECT_TRUE(has_run(args, {"--mount", "type=bind,source=" + (work / ".codex/config.toml").string() +
                                              ",target=/work/.codex/config.toml,ro"}));
}

}  // namespace
}  // namespace kvo::container
