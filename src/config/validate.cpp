// Checks on tarn.toml values that the parser cannot express. Every message
// names the key, because the user has to find it in the file.
#include <fmt/format.h>

#include "config/config.h"
#include "kvo/policy/resolve.h"
#include "kvo/policy/sandbox_policy.h"
#include "base/trim.h"
#include "base/util.h"

namespace tarn {

namespace {

// ASCII-only tests that ignore the C locale, so the accepted characters are the same everywhere.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_host_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }

// True for an empty string; callers that need a non-empty value check for that first.
bool all_of(std::string_view s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

// ASCII case folding only; any other byte must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A decimal unsigned 16-bit number, optionally preceded by '+'.
bool is_port(std::string_view port) {
    // The sign is dropped first, so "+" alone is empty afterwards and refused.
    if (port.starts_with('+')) port.remove_prefix(1);
    if (port.empty() || !all_of(port, is_digit)) return false;
    unsigned value = 0;
    // Checking after each digit keeps long inputs from overflowing: "65536" fails at its last
    // digit, while "0" passes.
    for (char c : port) {
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

std::optional<std::string> check_isolation(const std::optional<std::string>& isolation) {
    // Unset, or "auto" after trimming and in any case, needs no check. Anything else must parse as
    // an isolation claim, and Workspace is refused even though it parses.
    if (!isolation || equals_ignoring_case(trim(*isolation), "auto")) return std::nullopt;
    auto claim = kvo::parse_isolation_claim(*isolation);
    if (!claim) return "[env] isolation: " + claim.error().display();
    if (*claim == kvo::IsolationClaim::Workspace)
        return "[env] isolation = \"workspace\" applies no confinement at all. tarn has no unconfined execution "
               "path — use \"process\" or stronger, or plain uv if you do not want a boundary.";
    return std::nullopt;
}

bool usable_secret_name(std::string_view name) {
    // Letters, digits and '_' only, because the name becomes an environment variable; a leading
    // digit is not refused.
    return !name.empty() && all_of(name, [](char c) { return is_alpha(c) || is_digit(c) || c == '_'; });
}

std::optional<std::string> check_secrets(const Config& config) {
    // Three passes in a fixed order: command: sources when they are not allowed, then names, then
    // phases. Each pass returns at the first offending secret in map order, so one message is
    // produced at a time.
    if (!config.env.allow_command_secrets)
        for (const auto& [name, secret] : config.secrets)
            if (secret.source && secret.source->starts_with("command:"))
                return fmt::format(
                    "[secrets.{}] uses a command: source, which runs on the host OUTSIDE the sandbox with your full "
                    "environment. Set [env] allow-command-secrets = true to permit that, or use env:/file: instead "
                    "(fail-closed).",
                    util::sanitize(name));
    for (const auto& [name, secret] : config.secrets)
        if (!usable_secret_name(name))
            return fmt::format(
                "[secrets.{}] is not a usable name — it becomes an environment variable, so use ASCII letters, "
                "digits and '_'",
                util::sanitize(name));
    for (const auto& [name, secret] : config.secrets)
        for (const auto& phase : secret.phases)
            if (phase != "run" && phase != "shell")
                return fmt::format(
                    "[secrets.{}] phases = [\"{}\"] is not allowed. A secret may reach \"run\" and \"shell\" only — "
                    "never the install phase, where a dependency's build backend would see it.",
                    util::sanitize(name), util::sanitize(phase));
    return std::nullopt;
}

std::optional<std::string> check_resources(const ResourceSection& r, std::string_view section) {
    // Only whether the text parses is checked; the parsed value is dropped. mem, fsize and cpu are
    // checked before wall, and the first bad key is reported.
    auto check = [&](const std::optional<std::string>& value, std::string_view key,
                     kvo::KvoResult<std::uint64_t> (*parse)(std::string_view)) -> std::optional<std::string> {
        if (!value) return std::nullopt;
        auto parsed = parse(*value);
        if (!parsed) return fmt::format("[{}] {}: {}", section, key, parsed.error().display());
        return std::nullopt;
    };
    if (auto e = check(r.mem, "mem", kvo::parse_mem)) return e;
    if (auto e = check(r.fsize, "fsize", kvo::parse_mem)) return e;
    if (auto e = check(r.cpu, "cpu", kvo::parse_wall)) return e;
    // wall = "none" means no limit and is not a duration, so it skips the parse; fsize and cpu
    // accept no such word.
    if (r.wall && is_none_word(*r.wall)) return std::nullopt;
    return check(r.wall, "wall", kvo::parse_wall);
}

std::optional<std::string> check_hosts(const Config& config) {
    // Install extra-indexes and run host lists pass the same pattern check; a net word has no
    // hosts to check.
    for (const auto& entry : config.install.extra_indexes)
        if (auto e = validate_host_pattern(entry)) return e;
    if (const auto* hosts = config.run.net.hosts())
        for (const auto& entry : *hosts)
            if (auto e = validate_host_pattern(entry)) return e;
    return std::nullopt;
}

std::optional<std::string> first_problem(const Config& config) {
    // The checks run in a fixed order and only the first message is returned.
    if (auto e = check_isolation(config.env.isolation)) return e;
    if (config.env.python)
        if (auto e = validate_python_request(*config.env.python)) return "[env] python: " + *e;
    if (auto e = check_secrets(config)) return e;
    if (auto e = check_resources(config.run.resources, "run.resources")) return e;
    if (auto e = check_resources(config.install.resources, "install.resources")) return e;
    return check_hosts(config);
}

}  // namespace

// Shared with Limits::of, so validation and limit computation agree on what "none" means.
bool is_none_word(std::string_view text) { return equals_ignoring_case(text, "none"); }

Status Config::validate(const std::filesystem::path& path) const {
    // Wraps the first problem with the file's path; an empty Status means every check passed.
    if (auto problem = first_problem(*this)) return fail(TarnError::config(path, std::move(*problem)));
    return {};
}

std::optional<std::string> validate_python_request(std::string_view text) {
    // Checks the trimmed text, so surrounding blanks are allowed; 65 characters or more is
    // refused.
    auto t = trim(text);
    if (t.empty()) return "is empty";
    if (t.size() >= 65) return "is implausibly long for a version";
    // The request becomes an argument to uv: a leading '-' would be a flag.
    if (!is_digit(t.front()))
        return fmt::format(
            "'{}' is not a version number. tarn only accepts requests beginning with a digit (e.g. 3.13, 3.13.2), "
            "because this value becomes an argument to uv and a leading '-' would be read as a flag.",
            util::sanitize(t));
    // Letters cover suffixes and '+', '-' and '.' the separators; a blank inside the text fails
    // here.
    if (!all_of(t, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }))
        return fmt::format("'{}' contains characters a version does not", util::sanitize(t));
    return std::nullopt;
}

std::optional<std::string> validate_host_pattern(std::string_view entry) {
    // Splits off an optional port, then strips wildcard and dot prefixes and checks what remains.
    // "[::1]:8080" gives host "::1" and port "8080"; "example.org:443" splits at the last colon;
    // "*.example.com" leaves "example.com" to check.
    auto t = trim(entry);
    if (t.empty()) return "an empty host entry allowlists nothing and reads as though it did";
    const std::string shown = util::sanitize(t);

    std::string_view host = t;
    std::optional<std::string_view> port;
    const bool bracketed = t.starts_with('[');
    if (bracketed) {
        // The search starts after '[', and a missing ']' is refused.
        auto close = t.find(']', 1);
        if (close == std::string_view::npos) return fmt::format("'{}' opens a bracket it never closes", shown);
        host = t.substr(1, close - 1);
        // Only a port may follow the bracket: anything else would reach the
        // policy, and every message that shows it, unchecked.
        if (close + 1 < t.size()) {
            if (t[close + 1] != ':') return fmt::format("'{}' is not a hostname", shown);
            port = t.substr(close + 2);
        }
    } else if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
        host = t.substr(0, colon);
        port = t.substr(colon + 1);
    }
    // An empty port, as in "example.com:", fails here as well.
    if (port && !is_port(*port)) return fmt::format("'{}': '{}' is not a port number", shown, util::sanitize(*port));

    // Repeated prefixes are all stripped, so "*.*.example.com" and ".example.com" both leave
    // "example.com".
    std::string_view rest = host;
    while (rest.starts_with("*.")) rest.remove_prefix(2);
    while (rest.starts_with('.')) rest.remove_prefix(1);
    if (rest.empty()) return fmt::format("'{}' names no host", shown);

    // A bracketed host must contain ':', or it names no host, and may otherwise hold only colons
    // and hostname characters.
    if (bracketed) {
        if (rest.find(':') == std::string_view::npos) return fmt::format("'{}' names no host", shown);
        if (!all_of(rest, [](char c) { return c == ':' || is_host_char(c); }))
            return fmt::format("'{}' is not a hostname", shown);
        return std::nullopt;
    }
    // A wildcard or leading-dot entry whose remainder has no dot covers a whole top-level domain:
    // "*.com" leaves "com" and is refused, while "*.example.com" passes.
    if ((host.starts_with('.') || host.starts_with("*.")) && rest.find('.') == std::string_view::npos)
        return fmt::format(
            "'{}' would allowlist an entire top-level domain — use a wildcard with at least two labels, e.g. "
            "'*.{}.example'",
            shown, util::sanitize(rest));
    // A plain name with no wildcard, such as "localhost", passes without needing a dot.
    if (!all_of(rest, is_host_char)) return fmt::format("'{}' is not a hostname", shown);
    return std::nullopt;
}

}  // namespace tarn
