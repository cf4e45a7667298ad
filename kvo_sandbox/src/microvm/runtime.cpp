// Finding the microVM runtime and asking it to remove a VM. Each call is
// bounded by a deadline: a runtime that hangs must not hang the tool.
#include "kvo/microvm/runtime.h"

#include <cstdlib>

#include <fmt/format.h>

#include "kvo/driver/run_driver.h"
#include "kvo/policy/resolve.h"
#include "support/decimal.h"

extern char** environ;

namespace kvo::microvm {

namespace {

// Long enough for a runtime that is slow to start, short enough that a
// stuck one does not hold the tool.
constexpr std::uint64_t kHousekeepingSecs = 30;

// Where the vendor's installer is published.
constexpr std::string_view kInstallerAddress = "https://get.microsandbox.dev";

std::optional<std::uint32_t> decimal(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    return parse_decimal<std::uint32_t>(part);
}

std::optional<Version> version_of_word(std::string_view word) {
    const auto dot = word.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto rest = word.substr(dot + 1);
    const auto major = decimal(word.substr(0, dot));
    const auto minor = decimal(rest.substr(0, rest.find('.')));
    if (!major || !minor) return std::nullopt;
    return Version{*major, *minor};
}

std::optional<Version> probed_version() {
    if (std::getenv("KVO_NO_PROBE_CACHE") != nullptr) return msb_version();
    static const std::optional<Version> cached = msb_version();
    return cached;
}

// Runs the runtime with standard input on the null device, its output
// captured, its process group killed if it outlives the deadline.
KvoResult<ExecOutcome> housekeeping(const std::string& bin, const std::vector<std::string>& args) {
    auto command = runtime_command(bin, args);
    command.new_session = true;
    return wait_with_deadline(command, kHousekeepingSecs, command.argv, std::nullopt);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    while (true) {
        const auto start = text.find_first_not_of(kBlanks);
        if (start == std::string_view::npos) return std::nullopt;
        text.remove_prefix(start);
        const auto end = std::min(text.find_first_of(kBlanks), text.size());
        if (auto version = version_of_word(text.substr(0, end))) return version;
        text.remove_prefix(end);
    }
}

std::optional<Version> msb_version() {
    const auto outcome = housekeeping("msb", {"--version"});
    if (!outcome || outcome->exit_code != 0) return std::nullopt;
    return parse_version(lossy_utf8(outcome->stdout_bytes));
}

std::optional<Runtime> probe() {
    const auto version = probed_version();
    if (!version || *version < kMinimumVersion) return std::nullopt;
    return Runtime{"msb", *version};
}

std::string unavailable_detail() {
    const auto version = probed_version();
    if (!version) return fmt::format("microsandbox's `msb` is not on PATH — install it from {}", kInstallerAddress);
    if (*version < kMinimumVersion)
        return fmt::format("msb {}.{} is older than the {}.{} this adapter targets — run `msb self update`",
                           version->major, version->minor, kMinimumVersion.major, kMinimumVersion.minor);
    return "the microVM runtime is unavailable";
}

KvoResult<Runtime> runtime_or_refuse() {
    if (auto runtime = probe()) return *runtime;
    return tl::unexpected(microvm_unavailable(unavailable_detail()));
}

Command runtime_command(const std::string& bin, const std::vector<std::string>& args) {
    Command command;
    command.program = bin;
    command.argv = {bin};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    for (char** entry = environ; *entry != nullptr; ++entry) command.env.emplace_back(*entry);
    return command;
}

void remove_named(const std::string& bin, const std::string& name) {
    (void)housekeeping(bin, {"remove", "--force", name});
}

}  // namespace kvo::microvm
