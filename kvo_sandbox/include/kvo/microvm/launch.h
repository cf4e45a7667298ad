// What one `msb run` is made of: mount sources the runtime's SOURCE:DEST
// syntax can carry, network rules the runtime enforces itself, the guest's
// environment staged in a private preload script (never on the command line,
// which /proc publishes), and the argument list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvo/error.h"
#include "kvo/microvm/runtime.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo::microvm {

// Refuses a host path the mount syntax cannot carry: ':' separates its
// fields and ',' may separate values.
KvoResult<void> check_spec_path(const std::filesystem::path& path, std::string_view label);

// Every host path the VM would mount, the workspace first.
KvoResult<void> check_mount_paths(const ResolvedPolicy& policy, const std::filesystem::path& workspace);

// A file or directory of the workspace mounted read-only over itself.
struct Overlay {
    std::filesystem::path host;
    std::filesystem::path relative;  // to the workspace
};

// What the VM may read in the workspace but not change: the agents'
// configuration files, and the git paths, whose hooks and config git on the
// host runs.
KvoResult<std::vector<Overlay>> read_only_overlays(const std::filesystem::path& workspace);

struct NoNetwork {};
struct PublicNetwork {};
using RuleTokens = std::vector<std::string>;
using NetPlan = std::variant<NoNetwork, PublicNetwork, RuleTokens>;

// Egress rules become the runtime's rule tokens, in first-occurrence order
// without repeats; a bad rule is refused as the egress proxy refuses it.
KvoResult<RuleTokens> egress_rule_tokens(const std::vector<std::string>& rules);
KvoResult<NetPlan> net_plan(const ResolvedPolicy& policy);

// The guest's whole environment: the env_pass variables the host has set,
// then the extra pairs, which win.
EnvPairs guest_env(const std::vector<std::string>& env_pass, const EnvPairs& extra);

// A sh script exporting each pair and then running its arguments. Values
// are single-quoted, so nothing in them is evaluated; a name that is not a
// shell identifier, or a value holding a NUL byte, is refused.
KvoResult<std::string> preload_script(const EnvPairs& pairs);

// The preload script of one run: created new with mode 0600, removed when
// dropped, since it holds the values of secrets.
class PreloadFile {
public:
    explicit PreloadFile(std::filesystem::path path) : path_(std::move(path)) {}
    PreloadFile(PreloadFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PreloadFile& operator=(PreloadFile&&) = delete;
    PreloadFile(const PreloadFile&) = delete;
    PreloadFile& operator=(const PreloadFile&) = delete;
    ~PreloadFile();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes "microvm/preload-{pid}-{n}.sh" inside `tier_dir`, the caller's
// private scratch directory.
KvoResult<PreloadFile> write_preload(const std::filesystem::path& tier_dir, const EnvPairs& pairs);

// "managed/managed-settings.json" inside `tier_dir`, when it could be
// written and mounted; otherwise nothing.
std::optional<std::filesystem::path> prepare_managed_settings(const std::filesystem::path& tier_dir,
                                                              std::string_view document);

enum class RunMode : std::uint8_t {
    Captured,     // output piped, the runtime's own timeout set
    Interactive,  // inherited streams, no terminal
    Terminal,     // inherited streams on a terminal
};

struct VmLaunch {
    const Runtime& runtime;
    const ResolvedPolicy& policy;
    const std::filesystem::path& workspace;
    const std::string& name;
    const std::vector<Overlay>& overlays;
    const NetPlan& net;
    const std::filesystem::path& preload;
    const std::optional<std::filesystem::path>& managed_settings;
    RunMode mode = RunMode::Captured;
};

// The full argument list, program first.
std::vector<std::string> build_run_argv(const VmLaunch& launch, const std::vector<std::string>& argv);

}  // namespace kvo::microvm
