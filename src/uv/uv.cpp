/*
 * Finds the uv executable tarn runs and reads its version. find_for walks the candidates in order:
 * the config's [env] uv, TARN_UV, each absolute PATH directory, then fixed install locations. It
 * takes the first executable regular file, canonicalizes it and passes it to refuse_shim, so a
 * shim found first ends the search with an error. find adds a refusal for a configured uv under
 * the project or state directory. version runs uv with this process's environment and waits
 * without a deadline.
 */
#include "uv/uv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "kvo/driver/command.h"
#include "kvo/driver/run_driver.h"
#include "base/trim.h"
#include "base/util.h"
#include "uv/cli.h"
#include "uv/shim.h"

// Read by own_environment, which copies every entry into the command's environment.
extern char** environ;

namespace tarn::uv {

namespace {

constexpr const char* kMissing =
    "uv was not found on PATH. tarn drives uv for every package operation, so it is a hard requirement.";

// Each entry goes through expand_tilde in candidates before it is checked.
constexpr const char* kFallbacks[] = {"~/.local/bin/uv", "~/.cargo/bin/uv", "/usr/local/bin/uv",
                                      "/opt/homebrew/bin/uv"};

// Absolute directories only: an empty or relative entry would mean the
// current directory, which may be the project that confined code writes.
void append_path_dirs(std::vector<stdfs::path>& out) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return;
    std::string_view rest = path;
    // For PATH "/usr/bin::bin", only "/usr/bin/uv" is added; the empty and relative entries are
    // skipped. The last segment is handled when find returns npos, because substr(0, npos) takes
    // the rest.
    while (true) {
        const auto colon = rest.find(':');
        const stdfs::path dir(rest.substr(0, colon));
        if (dir.is_absolute()) out.push_back(dir / "uv");
        if (colon == std::string_view::npos) return;
        rest.remove_prefix(colon + 1);
    }
}

std::vector<stdfs::path> candidates(const Config* config) {
    std::vector<stdfs::path> out;
    // The configured uv comes first, so it wins over TARN_UV and PATH whenever it is executable.
    if (config != nullptr && config->env.uv) out.emplace_back(util::expand_tilde(*config->env.uv));
    if (const char* given = std::getenv("TARN_UV")) out.emplace_back(given);
    append_path_dirs(out);
    for (const char* fallback : kFallbacks) out.emplace_back(util::expand_tilde(fallback));
    return out;
}

// A regular file (links followed) with any execute bit.
bool is_executable_file(const stdfs::path& path) {
    // stat follows links, so a link to an executable file qualifies, while a dangling link is
    // skipped.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::vector<std::string> own_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    return env;
}

}  // namespace

Result<stdfs::path> find_for(const Config* config) {
    for (const auto& candidate : candidates(config)) {
        if (!is_executable_file(candidate)) continue;
        // A canonicalize failure ends the search with that error instead of trying the next
        // candidate.
        auto found = fs::canonicalize(candidate);
        if (!found) return found;
        // refuse_shim sees both the path as found and its canonical target.
        if (auto real = refuse_shim(candidate, *found); !real) return fail(real.error());
        return found;
    }
    return fail(TarnError::UvMissing{kMissing});
}

Result<stdfs::path> find(const Project& project) {
    auto found = find_for(&project.config);
    // The check runs only when [env] uv is set. It applies to whichever candidate was found, which
    // may be a later one if the configured path was not executable.
    if (!found || !project.config.env.uv) return found;
    const std::pair<const stdfs::path&, const char*> writable[] = {{project.root, "project"},
                                                                   {project.state_dir, "tarn state"}};
    for (const auto& [dir, label] : writable) {
        // The directory is canonicalized because found is canonical. If canonicalizing fails, the
        // raw path is compared instead.
        if (!path_within(*found, fs::canonicalize(dir).value_or(dir))) continue;
        return fail(TarnError::refused(
            fmt::format("[env] uv points inside your {} directory", label),
            fmt::format("{} is writable by code running under tarn, so tarn will not run it as its own toolchain — "
                        "that would turn one sandboxed execution into an unsandboxed one.",
                        kvo::display_path(*found)),
            "point [env] uv at an installed uv (for example ~/.local/bin/uv), or remove the key and let tarn find it "
            "on PATH"));
    }
    return found;
}

std::optional<std::string> version(const stdfs::path& uv) {
    const auto argv = version_line(uv);
    const kvo::Command command{uv, argv, own_environment(), std::nullopt, false, {}, {}};
    // No deadline: the wait ends when uv does.
    const auto outcome = kvo::wait_with_deadline(command, std::numeric_limits<std::uint64_t>::max(), argv, std::nullopt);
    // A launch failure and a non-zero exit both yield no version.
    if (!outcome || outcome->exit_code != 0) return std::nullopt;
    return std::string(trim(kvo::lossy_utf8(outcome->stdout_bytes)));
}

}  // namespace tarn::uv
