// Podman's command line for one box. No path holding a ',' is ever written
// into a mount (see mount_text.h).
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "container/mount_text.h"
#include "kvo/container/container.h"
#include "support/host_env.h"
#include "support/metadata_failure.h"

namespace kvo::container {

namespace fs = std::filesystem;

namespace {

// Dividing bytes by 8 MiB gives one eighth of the memory in MiB.
constexpr std::uint64_t kShmStep = 8388608;
constexpr std::uint64_t kShmMinMb = 64;
constexpr std::uint64_t kShmMaxMb = 1024;
constexpr std::string_view kSpool = "/.kvo/spool";

// For example, a 2 GiB limit gives 2147483648 / 8388608 = 256, so 256m. Below 512 MiB the size
// rises to 64, above 8 GiB it stops at 1024, and no limit gives 64.
std::uint64_t shm_mb(const std::optional<std::uint64_t>& mem_bytes) {
    if (!mem_bytes) return kShmMinMb;
    return std::clamp(*mem_bytes / kShmStep, kShmMinMb, kShmMaxMb);
}

// Collects Podman's arguments in order; the first mount that a ',' made unsafe is held back and
// reported by finish.
class Args {
public:
    void add(std::string arg) { list_.push_back(std::move(arg)); }
    void add(std::string option, std::string value) {
        add(std::move(option));
        add(std::move(value));
    }
    void mount(const std::string& text) { add("--mount", text); }
    // A bind that keeps something from the box: a ',' refuses the run.
    void guard(const fs::path& source, const fs::path& target, std::string_view mode) {
        if (has_comma(source) || has_comma(target)) {
            // Only the first refused pair is kept for the message; later binds are still checked,
            // and those without a ',' are added.
            refused_ = refused_ ? refused_ : std::optional(source.string() + " -> " + target.string());
            return;
        }
        bind(source, target, mode);
    }
    // A bind that only adds something: left out when a path holds a ','.
    void optional_bind(const fs::path& source, const fs::path& target, std::string_view mode) {
        if (!has_comma(source) && !has_comma(target)) bind(source, target, mode);
    }
    // Rvalue-qualified: called once on an expiring Args, it moves the list out or returns the
    // refusal.
    KvoResult<std::vector<std::string>> finish() && {
        if (refused_)
            return metadata_failure(fmt::format(
                "a container mount path contains ',' and cannot be represented safely in Podman's --mount syntax: {} "
                "(fail-closed)",
                *refused_));
        return std::move(list_);
    }

private:
    void bind(const fs::path& source, const fs::path& target, std::string_view mode) {
        mount(fmt::format("type=bind,source={},target={},{}", source.string(), target.string(), mode));
    }

    std::vector<std::string> list_;
    std::optional<std::string> refused_;
};

// For example, "/.env/" becomes ".env" and "///" becomes empty; a leading '/' would make the path
// replace "/work" when appended.
std::string trim_slashes(const fs::path& path) {
    auto text = path.string();
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

bool joins_namespace(const RunRequest& request) {
    return request.network == Network::Proxy || request.network == Network::Credential;
}

void add_network(Args& args, const RunRequest& request) {
    switch (request.network) {
        case Network::None: args.add("--network=none"); return;
        // No --network flag is added, so Podman's own default applies.
        case Network::Host: return;
        case Network::Proxy:
        case Network::Credential: break;
    }
    // The box joins a namespace that holds only loopback and the proxy's
    // listener: it reaches the proxy and nothing else, and nothing outside
    // reaches the listener.
    args.add("--network=ns:" + request.netns.string());
    // kGateway resolves to the namespace's loopback, where the listener is.
    args.add(fmt::format("--add-host={}:127.0.0.1", kGateway));
    // A box behind the credential proxy gets its addresses through the forwarded pairs, not
    // through these proxy variables.
    if (request.network == Network::Credential) return;
    const auto url = fmt::format("http://{}:{}", kGateway, kProxyPort);
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "KVO_EGRESS_PROXY"})
        args.add("--env", fmt::format("{}={}", name, url));
    // Requests to the proxy's own address are exempt, so clients reach it directly instead of
    // through a proxy hop.
    args.add("--env", fmt::format("NO_PROXY=localhost,127.0.0.1,{}", kGateway));
}

void add_shim(Args& args, const ResolvedPolicy& policy, const RunRequest& request) {
    if (request.shim) {
        args.mount(fmt::format("type=image,source={},destination=/.kvo/orig", request.image));
        args.optional_bind(request.shim->script, "/bin/sh", "ro");
        args.optional_bind(request.shim->script, "/bin/bash", "ro");
        args.optional_bind(request.shim->spool, kSpool, "rw");
    } else if (policy.capture_spool) {
        args.optional_bind(*policy.capture_spool, kSpool, "rw");
    }
}

}  // namespace

std::optional<fs::path> agent_config_mount_source(const fs::path& workspace, const fs::path& relative) {
    // lstat refuses a link at the file itself; canonical then resolves links in its directories,
    // and the result must still lie inside the canonical workspace.
    const auto file = workspace / relative;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::error_code ec;
    const auto canonical = fs::canonical(file, ec);
    if (ec) return std::nullopt;
    const auto root = fs::canonical(workspace, ec);
    if (ec) return std::nullopt;
    const auto rel = canonical.lexically_relative(root);
    // For example, .claude linked to a directory outside the workspace leaves a rel starting with
    // "..", and the file gets no mount.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return canonical;
}

KvoResult<std::vector<std::string>> build_run_argv(const ResolvedPolicy& policy, const RunRequest& request) {
    const auto& profile = policy.profile;
    Args args;
    args.add(request.runtime.bin);
    args.add("run");
    // -i for any session, -t only when both ends are terminals.
    if (request.terminal != Terminal::No) args.add("-i");
    if (request.terminal == Terminal::InteractiveTty) args.add("-t");
    args.add("--rm");
    args.add("--pull=never");
    args.add("--name", request.name);
    args.add("--cap-drop=ALL");
    args.add("--security-opt=no-new-privileges");
    if (request.seccomp) args.add("--security-opt", "seccomp=" + request.seccomp->string());
    // The root filesystem is read-only; /tmp is the only scratch space, at most 256 MiB, with no
    // set-id or device files honored.
    args.add("--read-only");
    args.add("--tmpfs", "/tmp:rw,nosuid,nodev,size=256m");
    args.add("--shm-size", fmt::format("{}m", shm_mb(profile.mem_bytes)));
    // An install's workspace stays read-only, as in every tier.
    args.guard(request.workspace, "/work", policy.workspace_read_only ? "ro" : "rw");
    args.add("-w", "/work");
    args.add("--ipc=private");
    // Cache binds go through guard: a ',' in one refuses the run rather than dropping the bind.
    for (const auto& bind : policy.cache_binds) args.guard(bind.host, bind.in_box, "ro");
    if (policy.writable_cache) args.guard(policy.writable_cache->host, policy.writable_cache->in_box, "rw");
    for (const char* relative : {".claude/settings.json", ".codex/config.toml"})
        if (auto source = agent_config_mount_source(request.workspace, relative))
            args.guard(*source, fs::path("/work") / relative, "ro");
    // Each git mount sits at the same path inside the box as on the host.
    for (const auto& git : policy.git_mounts) args.guard(git.path, git.path, git.writable ? "rw" : "ro");
    // The repository's git directories stay read-only inside: git on the
    // host runs their hooks and config.
    for (const auto& git : request.git_paths) {
        const auto relative = git.lexically_relative(request.workspace);
        // The path is kept relative to the workspace: for example, /repo/.git becomes /work/.git.
        args.guard(git, fs::path("/work") / relative, "ro");
    }
    if (request.managed_settings)
        args.optional_bind(*request.managed_settings, "/etc/claude-code/managed-settings.json", "ro");
    add_shim(args, policy, request);
    if (policy.inbox) args.optional_bind(*policy.inbox, "/.kvo/inbox", "ro");
    for (const auto& bind : policy.private_binds)
        args.guard(bind.backing, fs::path("/work") / trim_slashes(bind.relative), "rw");
    // keep-id gives the box a user namespace of its own, which cannot join
    // the proxy's network namespace; without it the box's root is the user.
    if (request.runtime.rootless && !joins_namespace(request)) args.add("--userns=keep-id");
    // A limit is passed only when the profile sets it; an unset limit adds no flag.
    if (profile.mem_bytes) args.add("--memory", std::to_string(*profile.mem_bytes));
    if (profile.max_procs) args.add("--pids-limit", std::to_string(*profile.max_procs));
    if (profile.fsize_bytes) args.add("--ulimit", fmt::format("fsize={}", *profile.fsize_bytes));
    add_network(args, request);
    for (const auto& name : profile.env_pass) {
        // With the egress proxy, the profile cannot pass a host proxy wiring variable over the
        // addresses that add_network set.
        if (request.network == Network::Proxy && is_proxy_wiring_var(name)) continue;
        // A variable is passed by name only if the host has it; its value comes from Podman's
        // environment.
        if (host_env::text(name.c_str())) args.add("--env", name);
    }
    for (const auto& pair : request.forwarded) {
        if (request.network == Network::Proxy && is_proxy_wiring_var(pair.first)) continue;
        args.add("--env", pair.first);
    }
    // The image ends Podman's options; everything after it is the box's command.
    args.add(request.image);
    for (const auto& arg : request.argv) args.add(arg);
    return std::move(args).finish();
}

}  // namespace kvo::container
