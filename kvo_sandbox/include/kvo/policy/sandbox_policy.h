// The sandbox policy model: one Profile describes what a confined command may
// do; resolution turns it into a ResolvedPolicy whose canonical text and
// digest identify exactly the policy a command ran under.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kvo/error.h"

namespace kvo {

// Ordered from weakest to strongest: "supervised or above" means >= Supervised.
enum class IsolationClaim : std::uint8_t {
    Workspace = 0,
    Process = 1,
    Supervised = 2,
    Container = 3,
    HardenedContainer = 4,
    Microvm = 5,
};

std::string_view to_text(IsolationClaim claim);
// Trims and lower-cases first; accepts "hardened_container" as well.
KvoResult<IsolationClaim> parse_isolation_claim(std::string_view text);

// A domain allowlist is not a mode: it is a non-empty Profile::net_egress.
enum class NetMode : std::uint8_t { Deny = 0, Host = 1 };
std::string_view to_text(NetMode mode);

struct SecretGrant {
    std::string name;
    std::optional<std::string> source;  // absent: "env:KVO_SECRET_{name}"
    std::optional<std::string> inject;  // absent: "env"
    std::optional<std::string> ttl;
    bool operator==(const SecretGrant&) const = default;
};

struct PrivatePath {
    std::string path;  // workspace-relative
    std::string kind;  // "cache", "scratch" or "private"
    bool persist = false;
    bool operator==(const PrivatePath&) const = default;
};

struct AuthGrant {
    std::string host;
    std::string credential_env;
    std::string base_url_var;
    std::string token_var;
    bool operator==(const AuthGrant&) const = default;
};

enum class BrowserEngine : std::uint8_t { Chromium, Lightpanda, KvoLight };
std::string_view to_text(BrowserEngine engine);

enum class AuditCapture : std::uint8_t { Signal = 0, All = 1 };
std::string_view to_text(AuditCapture capture);

struct AuditPolicy {
    AuditCapture capture = AuditCapture::Signal;
    bool operator==(const AuditPolicy&) const = default;
};

// The agent whose configuration an agent or browser profile carries.
enum class AgentRuntime : std::uint8_t { Claude, Codex };

// "codex..." (trimmed, any case) is Codex; anything else is Claude.
AgentRuntime agent_runtime_from_identity(std::string_view identity);
// From KVO_AGENT when set to valid text, otherwise Claude.
AgentRuntime detect_agent_runtime();
// Only the agent and browser profile names carry a runtime.
std::optional<AgentRuntime> agent_runtime_from_profile_name(std::string_view name);

// Fields in declaration order, which is also the order of the text form.
// The filesystem lists are text: they may hold "$WORK", "$REPO" and "~".
struct Profile {
    std::string name;
    IsolationClaim isolation = IsolationClaim::Workspace;
    std::vector<std::string> fs_read;
    std::vector<std::string> fs_write;
    std::vector<std::string> fs_deny;
    NetMode net_mode = NetMode::Deny;
    std::vector<std::string> net_egress;
    std::vector<std::string> secrets;
    std::vector<SecretGrant> secret_grants;
    std::vector<AuthGrant> auth;
    std::optional<std::uint64_t> mem_bytes;
    std::optional<std::uint64_t> max_procs;
    std::uint64_t wall_secs = 0;
    std::optional<std::uint64_t> fsize_bytes;
    std::optional<std::uint64_t> cpu_secs;
    std::vector<std::string> tools;  // empty: any command
    std::optional<std::string> image;
    std::vector<std::string> env_pass;
    std::vector<PrivatePath> private_paths;
    bool allow_command_extractors = false;
    std::optional<std::string> shell_rcfile;
    std::vector<std::string> persona;
    bool unix_sockets = false;
    bool mach_iokit = false;
    std::vector<std::uint16_t> loopback_ports;
    std::optional<BrowserEngine> engine;
    std::vector<std::string> browser_deny;

    bool operator==(const Profile&) const = default;

    // The base every profile starts from: credentials denied, a small set of
    // environment variables, 4 GiB, 256 processes, 30 minutes.
    static Profile builtin(std::string name, IsolationClaim claim);
};

// Tier inputs: created empty by resolution and read by the tiers.
struct BoxGitPath {
    std::filesystem::path path;  // in-box repository path
    bool writable = false;
    bool operator==(const BoxGitPath&) const = default;
};

struct PrivateBind {
    std::filesystem::path backing;
    std::filesystem::path relative;  // relative to the workspace
    bool operator==(const PrivateBind&) const = default;
};

struct HomeBind {
    std::filesystem::path copy;  // per-environment copy
    std::filesystem::path real;  // real home path it shadows
    bool operator==(const HomeBind&) const = default;
};

struct RoBind {
    std::filesystem::path host;
    std::filesystem::path in_box;
    bool operator==(const RoBind&) const = default;
};

// The ceilings this host holds a box to, every process in it counted
// together, each with how it is held or why it is not.
struct BoxLimits {
    bool memory = false;
    bool procs = false;
    std::string memory_detail;
    std::string procs_detail;
};

// The ceilings a run's box ran into.
struct LimitsHit {
    bool memory = false;  // the kernel killed a process at the memory ceiling
    bool procs = false;   // a fork failed at the process ceiling
    bool any() const { return memory || procs; }
};

// Only claim, profile and audit belong to the text form and the digest.
struct ResolvedPolicy {
    IsolationClaim claim = IsolationClaim::Workspace;
    Profile profile;
    AuditPolicy audit;
    // What the claim's box is held to on this host; not in the text form,
    // since it follows from the host, not from the policy.
    BoxLimits limits;
    bool workspace_read_only = false;
    std::vector<BoxGitPath> git_mounts;
    std::vector<PrivateBind> private_binds;
    std::vector<HomeBind> home_binds;
    std::vector<RoBind> cache_binds;
    std::vector<std::string> extra_egress;
    std::vector<std::uint16_t> resolved_loopback_ports;
    std::optional<std::filesystem::path> capture_spool;
    std::optional<std::filesystem::path> inbox;
    std::optional<RoBind> writable_cache;
    std::optional<std::uint16_t> pinned_proxy_port;

    // Canonical TOML text: claim, the profile table in field order (empty
    // optional parts left out), then the audit table.
    KvoResult<std::string> to_toml() const;
    // SHA-256 of to_toml() as 64 lower-case hexadecimal digits.
    KvoResult<std::string> digest() const;
};

struct EgressHost {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t allowed = 0;
    std::uint64_t denied = 0;
};

struct EgressSummary {
    std::vector<EgressHost> hosts;  // at most 64
    std::uint64_t total_allowed = 0;
    std::uint64_t total_denied = 0;
    bool truncated = false;  // rows beyond 64 were dropped
};

// Named *_bytes because stdout and stderr may be macros in <cstdio>.
struct ExecOutcome {
    std::optional<std::int32_t> exit_code;  // absent when a signal ended it
    bool timed_out = false;
    std::string stdout_bytes;
    std::string stderr_bytes;
    // Bytes read from the middle of each stream and not kept. When non-zero,
    // the stream's bytes are its first and then its last kCapturedEdgeBytes
    // (run_driver.h), and the dropped ones lay between the two.
    std::uint64_t stdout_dropped = 0;
    std::uint64_t stderr_dropped = 0;
    std::uint64_t wall_ms = 0;
    std::uint64_t cpu_ms = 0;  // 0 when unknown
    std::optional<std::uint64_t> max_rss_kb;
    std::optional<EgressSummary> egress;
    LimitsHit limits_hit;
};

struct InteractiveOutcome {
    std::int32_t exit_code = 0;  // 130 when a signal ended the session
    std::optional<EgressSummary> egress;
    LimitsHit limits_hit;
};

// Checks one browser_deny entry against the agent-browser action names. The
// failure is a plain message; resolution wraps it.
tl::expected<void, std::string> validate_browser_deny(std::string_view entry);

}  // namespace kvo
