// Where a secret's value comes from: a host variable, a file or a host-side
// command. Messages name the grant and the source, never what was read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "host_env.h"
#include "kvo/secrets_broker.h"
#include "kvo/unique_fd.h"
#include "metadata_failure.h"

namespace kvo::secrets_broker {

namespace {

std::string without_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

KvoResult<std::string> from_env(const std::string& name, const std::string& variable) {
    auto value = host_env::text(variable.c_str());
    if (!value)
        return metadata_failure(
            fmt::format("secret grant '{}': host env var '{}' is not set (fail-closed)", name, variable));
    return std::move(*value);
}

// The whole file as text; content that is not UTF-8 is a read failure.
tl::expected<std::string, SysError> read_text(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return tl::unexpected(SysError::last());
    std::string text;
    char buf[8192];
    while (true) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got > 0) text.append(buf, static_cast<std::size_t>(got));
        else if (got == 0) break;
        else if (errno != EINTR) return tl::unexpected(SysError::last());
    }
    if (!is_valid_utf8(text)) return tl::unexpected(SysError::from_message("stream did not contain valid UTF-8"));
    return text;
}

KvoResult<std::string> from_file(const std::string& name, const std::string& path) {
    auto text = read_text(path);
    if (!text)
        return metadata_failure(fmt::format("secret grant '{}': cannot read source file '{}': {} (fail-closed)", name,
                                            path, text.error().display()));
    return without_line_ends(std::move(*text));
}

KvoResult<std::string> from_command(const std::string& name, const std::string& command,
                                    bool allow_command_extractors) {
    if (!allow_command_extractors)
        return metadata_failure(fmt::format(
            "secret grant '{}': a command: extractor runs host-side code outside the sandbox and is refused unless "
            "the profile sets `allow_command_extractors = true` (fail-closed)",
            name));
    return run_command_bounded(name, command).map([](const std::string& output) {
        return without_line_ends(lossy_utf8(output));
    });
}

KvoResult<std::string> read_source(const std::string& name, const std::string& source,
                                   bool allow_command_extractors) {
    const auto rest = [&](std::string_view prefix) { return source.substr(prefix.size()); };
    if (source.starts_with("env:")) return from_env(name, rest("env:"));
    if (source.starts_with("file:")) return from_file(name, rest("file:"));
    if (source.starts_with("command:")) return from_command(name, rest("command:"), allow_command_extractors);
    return metadata_failure(fmt::format(
        "secret grant '{}': unsupported source '{}' (use env:, file:, or command:)", name, source));
}

}  // namespace

std::string grant_source(const SecretGrant& grant) {
    return grant.source.value_or("env:KVO_SECRET_" + grant.name);
}

KvoResult<std::string> resolve_value(const SecretGrant& grant, bool allow_command_extractors) {
    const std::string source = grant_source(grant);
    auto value = read_source(grant.name, source, allow_command_extractors);
    if (value && value->empty())
        return metadata_failure(fmt::format("secret grant '{}': source '{}' resolved to an empty value (fail-closed)",
                                            grant.name, source));
    return value;
}

}  // namespace kvo::secrets_broker
