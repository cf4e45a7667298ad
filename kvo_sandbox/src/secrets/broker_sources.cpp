// Where a secret's value comes from: a host variable, a file or a host-side
// command. Messages name the grant and the source, never what was read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "support/host_env.h"
#include "kvo/secrets/broker.h"
#include "kvo/unique_fd.h"
#include "support/metadata_failure.h"

namespace kvo::secrets_broker {

namespace fs = std::filesystem;

namespace {

// Strips every trailing \n and \r, so "abc\r\n\n" becomes "abc". Line ends inside the text are
// kept.
std::string without_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

KvoResult<std::string> from_env(const std::string& name, const std::string& variable) {
    // An unset variable is refused here. An empty value is refused later, by resolve_value.
    auto value = host_env::text(variable.c_str());
    if (!value)
        return metadata_failure(
            fmt::format("secret grant '{}': host env var '{}' is not set (fail-closed)", name, variable));
    return std::move(*value);
}

KvoResult<std::string> refuse_file(const std::string& name, const fs::path& path, std::string_view why) {
    return metadata_failure(
        fmt::format("secret grant '{}': source file '{}' {} (fail-closed)", name, display_path(path), why));
}

KvoResult<std::string> unreadable(const std::string& name, const fs::path& path, const SysError& error) {
    return metadata_failure(fmt::format("secret grant '{}': cannot read source file '{}': {} (fail-closed)", name,
                                        display_path(path), error.display()));
}

// `path` is `base` or lies below it, compared by components.
bool within(const fs::path& path, const fs::path& base) {
    // lexically_relative gives "." for the base itself and a path starting with ".." when outside.
    // An empty result means the two can't be related, for example one absolute and one relative,
    // and counts as outside. Example: /h/box/s against /h/box gives s, which is inside.
    const auto relative = path.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

fs::path resolved_or_same(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    // If resolution fails, the path as written is used, so the check still runs on its lexical
    // form.
    return ec ? path : resolved;
}

// A box that can write where the source lies could swap the file between
// two runs. The path is judged both as written and as resolved, and each
// root likewise, so a link on either side cannot hide the overlap.
const BoxWritable* writable_root_holding(const fs::path& written, const fs::path& real,
                                         std::span<const BoxWritable> box_writable) {
    for (const auto& writable : box_writable) {
        // Each root is tried both normalized and resolved, against both the written and the real
        // source path: up to four comparisons per root.
        const fs::path root = writable.root.lexically_normal();
        for (const auto& base : {root, resolved_or_same(root)})
            if (within(written, base) || within(real, base)) return &writable;
    }
    return nullptr;
}

std::string_view kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "an unknown kind of file";
}

// What stands at `path` when it is no longer a regular file, for the
// refusal; nothing is opened.
std::string now_there(const fs::path& path) {
    struct stat st {};
    // Returns empty when lstat fails or a regular file still stands there, so the message gains
    // nothing.
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    return fmt::format(", and it is now {}", kind_of(st.st_mode));
}

// At most kFileSourceCap bytes of the open file, and whether there was more.
tl::expected<std::pair<std::string, bool>, SysError> read_capped(int fd) {
    std::string text;
    char buf[8192];
    // The loop stops at end of file or once more than the cap is held. Reading one chunk past the
    // cap lets `over` tell a file of exactly kFileSourceCap bytes from a longer one.
    while (text.size() <= kFileSourceCap) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) text.append(buf, static_cast<std::size_t>(got));
        else if (got == 0) break;
        else if (errno != EINTR) return tl::unexpected(SysError::last());
    }
    const bool over = text.size() > kFileSourceCap;
    return std::pair{std::move(text), over};
}

// The source is opened where it really is: its directories resolved (they
// lie outside every box's reach once the root check passes, so the box can
// no longer redirect them), its last component never followed, and a FIFO
// never waited on.
KvoResult<std::string> from_file(const std::string& name, const std::string& text,
                                 std::span<const BoxWritable> box_writable) {
    std::error_code ec;
    // A relative source text is made absolute against the current directory.
    const fs::path written = fs::absolute(text, ec);
    if (ec) return unreadable(name, text, SysError::from_errno(ec.value()));
    // Only the parent is made canonical. Links among the directories are resolved, but a link as
    // the last component is not followed, and the O_NOFOLLOW open below refuses it with ELOOP.
    const fs::path directory = fs::canonical(written.parent_path(), ec);
    if (ec) return unreadable(name, written, SysError::from_errno(ec.value()));
    const fs::path real = directory / written.filename();
    // The box-writable check runs before anything is opened, so a file under such a root is never
    // read.
    if (const auto* holder = writable_root_holding(written.lexically_normal(), real, box_writable))
        return refuse_file(
            name, real,
            fmt::format("lies inside {} ({}), where code in that box can replace it between runs{}. It was not "
                        "read. Move the file outside, e.g. into ~/.config, and point the source there",
                        holder->label, display_path(holder->root), now_there(real)));
    // O_NONBLOCK keeps open from waiting on a FIFO with no writer. The fstat below then refuses
    // anything that is not a regular file.
    const UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ELOOP)
        return refuse_file(name, real,
                           "is a symbolic link. Secret files are opened without following links, so a link put in "
                           "place of the file cannot hand the box another of your files. Point the source at the "
                           "file itself");
    if (!fd) return unreadable(name, real, SysError::last());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return unreadable(name, real, SysError::last());
    if (!S_ISREG(st.st_mode))
        return refuse_file(name, real,
                           fmt::format("is {}, not a regular file. A secret is read only from a regular file (a FIFO "
                                       "could stall the read, a device feed it anything). Point the source at one",
                                       kind_of(st.st_mode)));
    auto read = read_capped(fd.get());
    if (!read) return unreadable(name, real, read.error());
    if (read->second)
        return refuse_file(name, real,
                           fmt::format("holds more than {} bytes, far more than a secret. Point the source at a "
                                       "file that holds only the secret",
                                       kFileSourceCap));
    // A file with invalid UTF-8 is refused, unlike command output, which is converted lossily.
    if (!is_valid_utf8(read->first))
        return unreadable(name, real, SysError::from_message("stream did not contain valid UTF-8"));
    return without_line_ends(std::move(read->first));
}

KvoResult<std::string> from_command(const std::string& name, const std::string& command,
                                    bool allow_command_extractors) {
    if (!allow_command_extractors)
        return metadata_failure(fmt::format(
            "secret grant '{}': a command: extractor runs host-side code outside the sandbox and is refused unless "
            "the profile sets `allow_command_extractors = true` (fail-closed)",
            name));
    // On success, the output is made valid UTF-8 lossily and its trailing line ends are dropped.
    return run_command_bounded(name, command).map([](const std::string& output) {
        return without_line_ends(lossy_utf8(output));
    });
}

KvoResult<std::string> read_source(const std::string& name, const std::string& source,
                                   bool allow_command_extractors, std::span<const BoxWritable> box_writable) {
    // rest drops the prefix, so "env:TOKEN" reads the host variable TOKEN.
    const auto rest = [&](std::string_view prefix) { return source.substr(prefix.size()); };
    if (source.starts_with("env:")) return from_env(name, rest("env:"));
    if (source.starts_with("file:")) return from_file(name, rest("file:"), box_writable);
    if (source.starts_with("command:")) return from_command(name, rest("command:"), allow_command_extractors);
    // No prefix matched. Matching is case-sensitive, so "ENV:X" lands here too.
    return metadata_failure(fmt::format(
        "secret grant '{}': unsupported source '{}' (use env:, file:, or command:)", name, source));
}

}  // namespace

std::string grant_source(const SecretGrant& grant) {
    // With no source set, a grant named API reads the host variable KVO_SECRET_API.
    return grant.source.value_or("env:KVO_SECRET_" + grant.name);
}

KvoResult<std::string> resolve_value(const SecretGrant& grant, bool allow_command_extractors,
                                     std::span<const BoxWritable> box_writable) {
    const std::string source = grant_source(grant);
    auto value = read_source(grant.name, source, allow_command_extractors, box_writable);
    // The empty check applies to every source kind after line ends are stripped, so a file holding
    // only a newline is refused here.
    if (value && value->empty())
        return metadata_failure(fmt::format("secret grant '{}': source '{}' resolved to an empty value (fail-closed)",
                                            grant.name, source));
    return value;
}

}  // namespace kvo::secrets_broker
