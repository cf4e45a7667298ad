// `msb run` for one VM. Every host path here passed check_mount_paths; the
// environment is not here at all but in the preload script, which the
// runtime runs before the command.
#include <fmt/format.h>

#include "kvo/microvm/launch.h"

namespace kvo::microvm {

namespace fs = std::filesystem;

namespace {

// Memory is passed in whole MiB and rounded down, but never below 1. For example, 1.5 MiB becomes
// 1M and 100 bytes becomes 1M.
constexpr std::uint64_t kMiB = 1048576;

// Strips leading and trailing slashes so "/work/" + relative has no doubled slash. "/a/b/" gives
// "a/b", and "///" gives "".
std::string trimmed_slashes(const fs::path& path) {
    const auto& text = path.native();
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('/') - first + 1);
}

struct Args {
    std::vector<std::string> list;
    void add(std::initializer_list<std::string> more) { list.insert(list.end(), more); }
    // Builds the SOURCE:DEST:MODE value whose fields check_spec_path keeps unambiguous.
    void mount(std::string_view option, const fs::path& host, std::string_view in_box, std::string_view mode) {
        add({std::string(option), fmt::format("{}:{}:{}", host.native(), in_box, mode)});
    }
};

// A path that cannot be checked counts as not a directory and is mounted as a file.
const char* mount_option(const fs::path& host) {
    std::error_code ec;
    return fs::is_directory(host, ec) ? "--mount-dir" : "--mount-file";
}

void add_network(Args& args, const NetPlan& net) {
    if (std::holds_alternative<NoNetwork>(net)) return args.add({"--no-net"});
    if (std::holds_alternative<PublicNetwork>(net)) return args.add({"--net", "public"});
    // An allowlist means deny by default in both directions, then one --net-rule per token.
    args.add({"--net-default-egress", "deny", "--net-default-ingress", "deny"});
    for (const auto& token : std::get<RuleTokens>(net)) args.add({"--net-rule", token});
}

}  // namespace

std::vector<std::string> build_run_argv(const VmLaunch& launch, const std::vector<std::string>& argv) {
    const auto& policy = launch.policy;
    const auto& profile = policy.profile;
    Args args;
    args.add({launch.runtime.bin, "run", "--quiet", "--name", launch.name, "--replace", "--pull", "never"});
    // An install may read the project but not change it.
    args.mount("--mount-dir", launch.workspace, "/work", policy.workspace_read_only ? "ro" : "rw");
    args.add({"--workdir", "/work"});
    // Overlays come after the workspace mount and shadow their files under /work read-only.
    for (const auto& overlay : launch.overlays)
        args.mount(mount_option(overlay.host), overlay.host, "/work/" + overlay.relative.string(), "ro");
    for (const auto& bind : policy.cache_binds) args.mount("--mount-dir", bind.host, bind.in_box.native(), "ro");
    if (const auto& cache = policy.writable_cache) args.mount("--mount-dir", cache->host, cache->in_box.native(), "rw");
    // Git mounts appear at the same absolute path inside the guest as on the host.
    for (const auto& git : policy.git_mounts)
        args.mount(mount_option(git.path), git.path, git.path.native(), git.writable ? "rw" : "ro");
    if (launch.managed_settings)
        args.mount("--mount-file", *launch.managed_settings, "/etc/claude-code/managed-settings.json", "ro");
    if (policy.capture_spool) args.mount("--mount-dir", *policy.capture_spool, "/.kvo/spool", "rw");
    if (policy.inbox) args.mount("--mount-dir", *policy.inbox, "/.kvo/inbox", "ro");
    for (const auto& bind : policy.private_binds)
        args.mount("--mount-dir", bind.backing, "/work/" + trimmed_slashes(bind.relative), "rw");
    if (profile.mem_bytes) args.add({"--memory", fmt::format("{}M", std::max<std::uint64_t>(*profile.mem_bytes / kMiB, 1))});
    if (profile.max_procs) args.add({"--rlimit", fmt::format("nproc={}", *profile.max_procs)});
    if (profile.cpu_secs) args.add({"--rlimit", fmt::format("cpu={}", *profile.cpu_secs)});
    // Only captured runs get the runtime's timeout. wait_vm's host deadline is 10 seconds later.
    if (launch.mode == RunMode::Captured) args.add({"--timeout", fmt::format("{}s", profile.wall_secs)});
    add_network(args, launch.net);
    // The host script is exposed as kvo-env. The command after "--" runs it, and its final exec
    // "$@" replaces it with argv.
    args.add({"--script-path", fmt::format("{}:kvo-env", launch.preload.native())});
    args.add({launch.mode == RunMode::Terminal ? "--tty" : "--no-tty"});
    args.add({profile.image.value_or(std::string()), "--", "/.msb/scripts/kvo-env"});
    args.list.insert(args.list.end(), argv.begin(), argv.end());
    return args.list;
}

}  // namespace kvo::microvm
