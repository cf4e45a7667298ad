// cli/: the command line and the entry that hands it to a handler in cmd/.
//
// The command line of tarn: the fourteen subcommands and their arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

namespace tarn {

struct InitArgs {
    std::optional<std::string> python;
    bool replace_venv = false;
    bool no_sync = false;
};
struct AddArgs {
    std::vector<std::string> packages;
    std::optional<std::string> group;
    bool dev = false;
    bool in_place = false;
};
struct RemoveArgs {
    std::vector<std::string> packages;
    std::optional<std::string> group;
    bool dev = false;
    bool in_place = false;
};
struct SyncArgs {
    bool frozen = false;
    std::vector<std::string> extra;
};
struct LockArgs {
    bool check = false;
    bool in_place = false;
};
struct RunArgs {
    std::vector<std::string> allow_net;
    std::optional<std::string> agent;  // "claude" or "codex"
    std::vector<std::string> argv;
};
struct ShellArgs {
    std::vector<std::string> allow_net;
};
struct StatusArgs {};
struct ReportArgs {
    uint64_t limit = 20;
    bool suggest = false;
};
struct AllowArgs {
    std::vector<std::string> hosts;
};
struct TrustArgs {};
struct DoctorArgs {};
struct GcArgs {
    bool prune = false;
    bool cache = false;
};
struct UvArgs {
    std::vector<std::string> args;
    bool in_place = false;
};

// In the order of the subcommands.
using Command = std::variant<InitArgs, AddArgs, RemoveArgs, SyncArgs, LockArgs, RunArgs, ShellArgs, StatusArgs,
                             ReportArgs, AllowArgs, TrustArgs, DoctorArgs, GcArgs, UvArgs>;

struct Cli {
    bool json = false;
    std::optional<std::filesystem::path> project;
    Command command;
};

// Whether the words name a command that holds a box (run, shell and the
// install commands), judged before parsing from the first word that is no
// option: a guess, made only so that the box can be prepared while the
// rest is parsed and planned.
bool names_a_box_command(const std::vector<std::string>& args);

// Parses the words after the program name. Help, version and usage errors
// are answered here, on `out` and `err`; the unexpected value is then the
// exit status (0 for help and version, 2 for a usage error).
tl::expected<Cli, int> parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarn
