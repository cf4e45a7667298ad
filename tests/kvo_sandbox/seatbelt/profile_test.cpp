#include "kvo/seatbelt/profile.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kvo/error.h"

namespace kvo::seatbelt {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = "/Users/dev/proj";
const fs::path kHome = "/Users/dev";

// Whole expected profiles. "@BASE@" stands for a temporary tree that only
// exists while the test runs.
std::string golden(std::string_view name) {
    std::ifstream in(fs::path(__FILE__).parent_path() / "golden" / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string with_base(std::string text, const fs::path& base) {
    const std::string marker = "@BASE@";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at))
        text.replace(at, marker.size(), base.native());
    return text;
}

SeatbeltOptions options_of(std::vector<std::uint16_t> proxy_ports, std::optional<fs::path> home,
                           bool interactive = false) {
    SeatbeltOptions options;
    options.proxy_ports = std::move(proxy_ports);
    options.home = std::move(home);
    options.interactive = interactive;
    return options;
}

ResolvedPolicy policy_of(Profile profile) {
    ResolvedPolicy policy;
    policy.claim = profile.isolation;
    policy.profile = std::move(profile);
    return policy;
}

ResolvedPolicy empty_policy() {
    Profile profile;
    profile.name = "tarn-run";
    profile.isolation = IsolationClaim::Process;
    return policy_of(std::move(profile));
}

// A home and a workspace holding the agent configuration the lockdown names.
class AgentTree {
public:
    AgentTree() {
        std::string pattern = "/var/tmp/kvo-seatbelt-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        base_ = fs::canonical(pattern);
        for (const char* dir : {"home/.claude", "home/.codex", "work/.claude", "work/.codex"})
            fs::create_directories(base_ / dir);
        std::ofstream(work() / ".claude/settings.json") << "{}";
        std::ofstream(work() / ".codex/config.toml") << "";
    }
    ~AgentTree() {
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    AgentTree(const AgentTree&) = delete;
    AgentTree& operator=(const AgentTree&) = delete;

    const fs::path& base() const { return base_; }
    fs::path home() const { return base_ / "home"; }
    fs::path work() const { return base_ / "work"; }

private:
    fs::path base_;
};

// The goldens list no developer-tool directory; a host with one adds items.
class Golden : public ::testing::Test {
protected:
    void SetUp() override {
        if (!macos_developer_reads().empty()) GTEST_SKIP() << "developer tools present on this host";
    }
};

TEST_F(Golden, EmptyPolicyStillGrantsSystemRootAndDevices) {
    EXPECT_EQ(build_profile(empty_policy(), kRoot, {}), golden("empty.sb"));
}

TEST_F(Golden, ReadOnlyWorkspaceHasNoWriteSubpathRule) {
    auto policy = policy_of(Profile::builtin("tarn-install", IsolationClaim::Process));
    policy.profile.fs_write = {"$WORK"};
    policy.workspace_read_only = true;
    EXPECT_EQ(build_profile(policy, kRoot, options_of({}, kHome)), golden("read_only_workspace.sb"));
}

TEST_F(Golden, FirmlinkAliasesAndEscaping) {
    auto policy = empty_policy();
    policy.profile.fs_read = {"/tmp/x", "/private/etc/hosts", "/variable", "/q\"uo\\te", "/tmp/x", "~/.config/x"};
    policy.profile.fs_write = {"/private/tmp/out", "$WORK"};
    // Without a home both denies name nothing, so the rule is left out.
    policy.profile.fs_deny = {"~/.ssh", "$REPO/.git/hooks"};
    EXPECT_EQ(build_profile(policy, kRoot, {}), golden("aliases_escaping.sb"));
}

TEST_F(Golden, PortsAreSortedAndDeduplicated) {
    auto policy = empty_policy();
    policy.claim = policy.profile.isolation = IsolationClaim::Supervised;
    policy.profile.unix_sockets = true;
    policy.profile.mach_iokit = true;
    policy.resolved_loopback_ports = {9000, 7000, 9000};
    const auto options = options_of({8080, 3128, 8080}, std::nullopt);
    EXPECT_EQ(build_profile(policy, kRoot, options), golden("ports.sb"));
    EXPECT_EQ(policy.resolved_loopback_ports, (std::vector<std::uint16_t>{9000, 7000, 9000}));
}

TEST_F(Golden, InteractiveGrantsTerminalsAndLocksAgentConfig) {
    const AgentTree tree;
    const auto policy = policy_of(Profile::builtin("tarn-run", IsolationClaim::Process));
    const auto options = options_of({}, tree.home(), true);
    EXPECT_EQ(build_profile(policy, tree.work(), options), with_base(golden("interactive.sb"), tree.base()));
}

TEST_F(Golden, GitPathsAreOneWriteDenyBetweenFsDenyAndLockdown) {
    const AgentTree tree;
    const auto policy = policy_of(Profile::builtin("tarn-run", IsolationClaim::Process));
    auto options = options_of({}, tree.home(), true);
    options.git_paths = {"/Users/me/proj/.git", "/Users/me/main/.git/worktrees/wt"};
    EXPECT_EQ(build_profile(policy, tree.work(), options), with_base(golden("git_paths.sb"), tree.base()));
}

TEST_F(Golden, HomeBindsAndCaches) {
    auto policy = empty_policy();
    policy.claim = policy.profile.isolation = IsolationClaim::Supervised;
    policy.profile.name = "agent";
    policy.home_binds = {{"/Users/dev/.kvo/env/tmp", "/tmp/"},
                         {"/Users/dev/.kvo/env/claude", "/Users/dev/.claude"},
                         {"/Users/dev/.kvo/env/claude.json", "/Users/dev/.claude.json"},
                         {"/Users/dev/.kvo/env/gitconfig", "/Users/dev/.gitconfig"}};
    policy.cache_binds = {{"/Users/dev/Library/Caches/uv", "/root/.cache/uv"}, {"/opt/wheels", "/opt/wheels/"}};
    policy.writable_cache = RoBind{"/Users/dev/.kvo/env/cache", "/root/.cache/pip"};
    policy.capture_spool = "/Users/dev/.kvo/env/spool";
    const auto options = options_of({4000}, kHome);
    EXPECT_EQ(build_profile(policy, kRoot, options), golden("home_binds.sb"));
}

// The text between the network heading and the denies heading.
std::string network_section(const std::string& profile) {
    const auto start = profile.find(";; --- network");
    const auto end = profile.find("\n;; --- denies");
    return profile.substr(start, end - start);
}

TEST(BuildProfile, TakesExactlyOneOutboundBranch) {
    const std::string head =
        ";; --- network ---------------------------------------------------\n"
        "(allow network-bind (local ip \"localhost:*\"))\n"
        "(allow network-inbound (local ip \"localhost:*\"))\n";
    struct Case {
        NetMode mode;
        std::vector<std::uint16_t> proxy_ports;
        std::string tail;
    };
    const std::vector<Case> cases{
        {NetMode::Host, {8080}, "(allow network-outbound)\n"},
        {NetMode::Host, {}, "(allow network-outbound)\n"},
        {NetMode::Deny, {8080}, "(allow network-outbound (remote ip \"localhost:8080\"))\n"},
        {NetMode::Deny, {}, ";; no outbound at all (loopback is the host's - see module docs)\n"},
    };
    for (const auto& c : cases) {
        auto policy = empty_policy();
        policy.profile.net_mode = c.mode;
        EXPECT_EQ(network_section(build_profile(policy, kRoot, options_of(c.proxy_ports, std::nullopt))), head + c.tail);
    }
}

TEST(BuildProfile, ProfileNameCannotLeaveItsComment) {
    auto policy = empty_policy();
    policy.profile.name = "x\n(allow default)\r\x7f";
    const auto profile = build_profile(policy, kRoot, {});
    EXPECT_NE(profile.find("\n;; Generated by kvo - do not edit. Profile for isolation=process, "
                           "profile=x?(allow default)??\n\n(deny default)\n"),
              std::string::npos);
    EXPECT_EQ(profile.find("\n(allow default)"), std::string::npos);
}

TEST(BuildProfile, LockdownWithoutHomeNamesOnlyWorkspaceConfig) {
    const AgentTree tree;
    const auto profile = build_profile(empty_policy(), tree.work(), options_of({}, std::nullopt, true));
    const std::string w = tree.work().native();
    EXPECT_NE(profile.find(";; agent config lockdown (the in-box hook cannot be disabled)\n"
                           "(deny file-write*\n"
                           "  (subpath \"/private" + w + "/.claude/settings.json\")\n"
                           "  (subpath \"/private" + w + "/.codex/config.toml\")\n"
                           "  (subpath \"" + w + "/.claude/settings.json\")\n"
                           "  (subpath \"" + w + "/.codex/config.toml\")\n"
                           ")\n"),
              std::string::npos)
        << profile;
}

TEST(BuildProfile, LockdownOnlyWhenInteractive) {
    const AgentTree tree;
    const auto profile = build_profile(empty_policy(), tree.work(), options_of({}, tree.home()));
    EXPECT_EQ(profile.find("lockdown"), std::string::npos);
    EXPECT_EQ(profile.find("/dev/pty"), std::string::npos);
}

TEST(Rule, OneSortedItemPerLineUnderBothSpellings) {
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{"/b", "/a", "/b"}, "(allow file-read*\n  (subpath \"/a\")\n  (subpath \"/b\")\n)"},
        {{"/tmp/x"}, "(allow file-read*\n  (subpath \"/private/tmp/x\")\n  (subpath \"/tmp/x\")\n)"},
        {{"/var"}, "(allow file-read*\n  (subpath \"/private/var\")\n  (subpath \"/var\")\n)"},
        {{"/private/etc/hosts"}, "(allow file-read*\n  (subpath \"/etc/hosts\")\n  (subpath \"/private/etc/hosts\")\n)"},
        {{"/private/etcetera", "/variable", "/tmpfoo"},
         "(allow file-read*\n  (subpath \"/private/etcetera\")\n  (subpath \"/tmpfoo\")\n  (subpath \"/variable\")\n)"},
        {{"/a \"b\"\\c"}, "(allow file-read*\n  (subpath \"/a \\\"b\\\"\\\\c\")\n)"},
    };
    for (const auto& c : cases) EXPECT_EQ(rule("allow file-read*", "subpath", c.paths), c.expected);
}

TEST(SbplEscape, EscapesOnlyQuoteAndBackslash) {
    EXPECT_EQ(sbpl_escape(R"(a"b\c)"), R"(a\"b\\c)");
    EXPECT_EQ(sbpl_escape("é\n\t)("), "é\n\t)(");
    EXPECT_EQ(sbpl_escape(""), "");
}

TEST(ExpandHome, ExpandsTildeAndDropsPlaceholders) {
    struct Case {
        std::string path;
        std::optional<fs::path> home;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"", kHome, ""},
        {"$WORK", kHome, std::nullopt},
        {"$REPO/.git/hooks", kHome, std::nullopt},
        {"~", kHome, "/Users/dev"},
        {"~", std::nullopt, std::nullopt},
        {"~/.ssh", kHome, "/Users/dev/.ssh"},
        {"~/.ssh", std::nullopt, std::nullopt},
        // A doubled slash stays below home instead of becoming "/etc".
        {"~//etc", kHome, "/Users/dev/etc"},
        {"~user/x", kHome, "~user/x"},
        {"/opt/x", std::nullopt, "/opt/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.path, c.home), c.expected) << c.path;
}

TEST(Plan, RedirectsHomeStateLinksPrivatePathsAndNotesTheRest) {
    auto policy = empty_policy();
    policy.private_binds = {{"/Users/dev/.kvo/env/private/cache", "build/cache"}};
    policy.home_binds = {{"/c/gitconfig", "/Users/dev/.gitconfig"}, {"/c/tmp", "/tmp/"},
                         {"/c/claude", "/Users/dev/.claude"},       {"/c/codex", "/Users/dev/.codex/"},
                         {"/c/claude.json", "/Users/dev/.claude.json"}, {"/c/root", "/"}};
    policy.cache_binds = {{"/Users/dev/Library/Caches/uv", "/root/.cache/uv"}, {"/opt/wheels", "/opt/./wheels/"}};
    const auto options = options_of({}, kHome);

    const auto result = plan(policy, kRoot, options);

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(result.env, (Pairs{{"TMPDIR", "/c/tmp"}, {"CLAUDE_CONFIG_DIR", "/c/claude"}, {"CODEX_HOME", "/c/codex"}}));
    using Links = std::vector<std::pair<fs::path, fs::path>>;
    EXPECT_EQ(result.links, (Links{{"/Users/dev/proj/build/cache", "/Users/dev/.kvo/env/private/cache"}}));
    EXPECT_EQ(result.notes,
              (std::vector<std::string>{
                  "HOME state '/Users/dev/.gitconfig' has no macOS redirect (no bind mounts); the per-env copy at "
                  "/c/gitconfig is granted and the real path is denied, but the program will not find it there",
                  "HOME state '/' has no macOS redirect (no bind mounts); the per-env copy at /c/root is granted "
                  "and the real path is denied, but the program will not find it there",
                  "read-only cache is offered at its host path /Users/dev/Library/Caches/uv rather than "
                  "/root/.cache/uv (macOS cannot bind mount); set the tool's cache dir if it must appear at the "
                  "conventional path"}));
    EXPECT_EQ(result.root, kRoot);
    EXPECT_EQ(result.profile, build_profile(policy, kRoot, options));
}

TEST(ReportUnmapped, PrintsEachNoteOncePerProcess) {
    testing::internal::CaptureStderr();
    report_unmapped({"seatbelt-test first", "seatbelt-test second", "seatbelt-test first"});
    report_unmapped({"seatbelt-test second", "seatbelt-test third"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "note: seatbelt-test first\nnote: seatbelt-test second\nnote: seatbelt-test third\n");
}

TEST(ReportUnmapped, ConcurrentLaunchesPrintASharedNoteOnce) {
    testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> launches;
        for (int i = 0; i < 8; ++i) launches.emplace_back([] { report_unmapped({"seatbelt-test shared"}); });
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "note: seatbelt-test shared\n");
}

}  // namespace
}  // namespace kvo::seatbelt
