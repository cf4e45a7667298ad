/*
 * Converts the policy enums to and from their text names, decides which agent runtime a profile
 * name or the KVO_AGENT variable means, and builds the built-in profile defaults. Parsing goes
 * through to_text, so each claim's spelling lives in one switch. Profile::builtin sets the shared
 * denies, passed variables and limits. For the workspace claim it then stops with host network;
 * for any other claim it adds a system read list and a writable work area, and denies the network.
 */
#include "kvo/policy/sandbox_policy.h"

#include <fmt/format.h>

#include "support/ascii_text.h"
#include "support/host_env.h"

namespace kvo {

std::string_view to_text(IsolationClaim claim) {
    switch (claim) {
        case IsolationClaim::Workspace: return "workspace";
        case IsolationClaim::Process: return "process";
        case IsolationClaim::Supervised: return "supervised";
        case IsolationClaim::Container: return "container";
        case IsolationClaim::HardenedContainer: return "hardened-container";
        case IsolationClaim::Microvm: return "microvm";
    }
    // Reached only for a value outside the enum, which falls back to the workspace name.
    return "workspace";
}

KvoResult<IsolationClaim> parse_isolation_claim(std::string_view text) {
    const std::string wanted = ascii_text::lower(ascii_text::trim(text));
    // The underscore spelling is an extra alias. Every other input must equal a to_text name after
    // trimming and lowercasing, so " Microvm " parses as Microvm.
    if (wanted == "hardened_container") return IsolationClaim::HardenedContainer;
    for (auto claim : {IsolationClaim::Workspace, IsolationClaim::Process, IsolationClaim::Supervised,
                       IsolationClaim::Container, IsolationClaim::HardenedContainer, IsolationClaim::Microvm})
        if (to_text(claim) == wanted) return claim;
    // The error quotes the normalised text, not the input as given.
    return tl::unexpected(KvoError::metadata(fmt::format(
        "unknown isolation claim '{}' (expected workspace|process|supervised|container|hardened-container|microvm)",
        wanted)));
}

std::string_view to_text(NetMode mode) { return mode == NetMode::Host ? "host" : "deny"; }

std::string_view to_text(BrowserEngine engine) {
    switch (engine) {
        case BrowserEngine::Chromium: return "chromium";
        case BrowserEngine::Lightpanda: return "lightpanda";
        case BrowserEngine::KvoLight: return "kvo-light";
    }
    return "chromium";
}

std::string_view to_text(AuditCapture capture) { return capture == AuditCapture::All ? "all" : "signal"; }

// Any identity that starts with "codex" after trimming and lowercasing, such as "Codex-CLI", means
// Codex. Anything else, including an empty string, means Claude.
AgentRuntime agent_runtime_from_identity(std::string_view identity) {
    return ascii_text::lower(ascii_text::trim(identity)).starts_with("codex") ? AgentRuntime::Codex
                                                                              : AgentRuntime::Claude;
}

AgentRuntime detect_agent_runtime() {
    const auto agent = host_env::text("KVO_AGENT");
    return agent ? agent_runtime_from_identity(*agent) : AgentRuntime::Claude;
}

std::optional<AgentRuntime> agent_runtime_from_profile_name(std::string_view name) {
    // The generic names follow KVO_AGENT and default to Claude when it is unset; the suffixed
    // names are fixed; every other profile has no runtime.
    if (name == "agent" || name == "browser") return detect_agent_runtime();
    if (name == "agent-codex") return AgentRuntime::Codex;
    if (name == "agent-claude") return AgentRuntime::Claude;
    return std::nullopt;
}

Profile Profile::builtin(std::string name, IsolationClaim claim) {
    Profile p;
    p.name = std::move(name);
    p.isolation = claim;
    // Credentials and git hooks stay out of reach whatever a grant says.
    p.fs_deny = {"~/.ssh", "~/.aws", "~/.config/gh", "$REPO/.git/hooks"};
    p.env_pass = {"PATH", "HOME", "LANG", "TERM", "COLORTERM"};
    // 4294967296 bytes is 4 GiB; 1800 seconds is 30 minutes of wall time.
    p.mem_bytes = 4294967296;
    p.max_procs = 256;
    p.wall_secs = 1800;
    // Workspace returns here, before any read or write list is set.
    if (claim == IsolationClaim::Workspace) {
        p.net_mode = NetMode::Host;
        return p;
    }
    p.fs_read = {"/usr", "/lib", "/lib64",    "/bin",      "/sbin",        "/etc", "/nix",
                 "/opt", "/tmp", "/dev/null", "/dev/zero", "/dev/urandom", "/proc"};
    p.fs_write = {"$WORK", "/dev/null", "/dev/zero"};
    p.net_mode = NetMode::Deny;
    return p;
}

}  // namespace kvo
