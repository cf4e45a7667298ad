// The guest's environment travels in a script the runtime runs before the
// command, never in `msb run`'s arguments, which every local user can read
// in /proc. The script holds secret values: it is created new with mode
// 0600 in the caller's private scratch directory and removed after the run.
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "kvo/microvm/launch.h"
#include "kvo/unique_fd.h"
#include "microvm/serial.h"
#include "support/metadata_failure.h"
#include "support/write_all.h"

namespace kvo::microvm {

namespace fs = std::filesystem;

namespace {

// A name is written into the script as code: anything but a shell
// identifier could run commands.
bool is_shell_identifier(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.empty() || !letter(name.front())) return false;
    for (char c : name)
        if (!letter(c) && !digit(c)) return false;
    return true;
}

// Inside single quotes nothing is special but the quote itself, which ends
// the quoting, is written escaped and reopens it.
std::string single_quoted(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

KvoResult<fs::path> preload_dir(const fs::path& tier_dir) {
    if (tier_dir.empty() || !tier_dir.is_absolute())
        return metadata_failure(
            "the microvm tier was given no private scratch directory to stage the preload script in — refusing "
            "(fail-closed)");
    const auto dir = tier_dir / "microvm";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(KvoError::with_path(SysError::from_errno(ec.value()), dir));
    return dir;
}

}  // namespace

EnvPairs guest_env(const std::vector<std::string>& env_pass, const EnvPairs& extra) {
    const auto env = apply_env_allowlist(env_pass, extra);
    return EnvPairs(env.begin(), env.end());
}

KvoResult<std::string> preload_script(const EnvPairs& pairs) {
    std::string script =
        "#!/bin/sh\n"
        "# kvo microvm env preload — generated per run, never checked in.\n"
        "# Values live here rather than in `msb run`'s argv, which /proc publishes.\n";
    for (const auto& [name, value] : pairs) {
        if (!is_shell_identifier(name))
            return metadata_failure(fmt::format(
                "environment variable '{}' cannot be exported to the microVM: its name is not a shell identifier "
                "(fail-closed)",
                lossy_utf8(name)));
        if (value.find('\0') != std::string::npos)
            return metadata_failure(fmt::format(
                "environment variable '{}' cannot be exported to the microVM: its value holds a NUL byte "
                "(fail-closed)",
                name));
        script += fmt::format("export {}={}\n", name, single_quoted(value));
    }
    return script + "exec \"$@\"\n";
}

PreloadFile::~PreloadFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

KvoResult<PreloadFile> write_preload(const fs::path& tier_dir, const EnvPairs& pairs) {
    const auto script = preload_script(pairs);
    if (!script) return tl::unexpected(script.error());
    const auto dir = preload_dir(tier_dir);
    if (!dir) return tl::unexpected(dir.error());
    if (auto ok = check_spec_path(*dir, "preload script"); !ok) return tl::unexpected(ok.error());
    const auto name = serial_name("preload") + ".sh";
    // The directory is opened without following a link, and the file is
    // created new in it: nothing planted there can receive the values.
    const UniqueFd dir_fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir_fd) return tl::unexpected(KvoError::with_path(SysError::last(), *dir));
    const UniqueFd fd(::openat(dir_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return tl::unexpected(KvoError::with_path(SysError::last(), *dir / name));
    PreloadFile file(*dir / name);
    if (auto written = write_all(fd.get(), *script); !written)
        return tl::unexpected(KvoError::with_path(written.error(), file.path()));
    return file;
}

}  // namespace kvo::microvm
