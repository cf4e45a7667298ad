/*
 * Builds uv command lines as word vectors headed by the uv path, and reads what uv writes back.
 * Each builder starts from starting(), then appends its flags in a fixed order and finally the
 * caller's words. Standard-error text is classified by plain substring tests. The interpreter
 * version is taken from a pyvenv.cfg text.
 */
#include "uv/cli.h"

#include <algorithm>
#include <initializer_list>

#include "kvo/error.h"
#include "base/trim.h"
#include "base/util.h"

namespace tarn::uv {

namespace {

// Caps the version pyvenv_version returns, counted in UTF-8 characters rather than bytes.
constexpr std::size_t kMaxVersionChars = 64;

Line starting(const std::filesystem::path& uv, std::initializer_list<const char*> words) {
    Line line{kvo::display_path(uv)};
    line.insert(line.end(), words.begin(), words.end());
    return line;
}

void append(Line& line, const std::vector<std::string>& words) { line.insert(line.end(), words.begin(), words.end()); }

bool has(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return has(text, p); });
}

// The first `n` characters of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte starts a character unless its top bits are 10; with n = 2, "aé b" returns "aé" on
        // reaching the space, its third character.
        const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts_char && count++ == n) return text.substr(0, i);
    }
    // Text of n characters or fewer is returned whole.
    return text;
}

std::optional<std::string_view> after_prefix(std::string_view line) {
    // "version_info " is tried first; either prefix leaves the rest of the line, e.g. "= 3.12.1".
    for (std::string_view prefix : {"version_info ", "version "})
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return std::nullopt;
}

}  // namespace

Line version_line(const std::filesystem::path& uv) { return starting(uv, {"--version"}); }

Line lock_line(const std::filesystem::path& uv, bool check) {
    Line line = starting(uv, {"lock"});
    if (check) line.emplace_back("--check");
    return line;
}

Line edit_line(const std::filesystem::path& uv, Edit edit, bool dev, const std::optional<std::string>& group,
               const std::vector<std::string>& packages) {
    // --no-sync is always passed, so uv does not sync the environment as part of the edit.
    Line line = starting(uv, {edit == Edit::Add ? "add" : "remove", "--no-sync"});
    if (dev) line.emplace_back("--dev");
    if (group) {
        line.emplace_back("--group");
        line.push_back(*group);
    }
    append(line, packages);
    return line;
}

Line sync_line(const std::filesystem::path& uv, bool frozen, bool dependencies_only,
               const std::vector<std::string>& extra) {
    Line line = starting(uv, {"sync", frozen ? "--frozen" : "--locked"});
    if (dependencies_only) line.emplace_back("--no-install-project");
    append(line, extra);
    return line;
}

Line bytecode_line(const std::filesystem::path& uv, bool frozen, const std::vector<std::string>& extra) {
    Line line = sync_line(uv, frozen, true, extra);
    // Index 3 is just after "sync" and its --frozen or --locked flag, giving uv sync --locked
    // --inexact --compile-bytecode --no-install-project followed by the extra words.
    line.insert(line.begin() + 3, {"--inexact", "--compile-bytecode"});
    return line;
}

Line python_install_line(const std::filesystem::path& uv, const std::optional<std::string>& request) {
    Line line = starting(uv, {"python", "install"});
    if (request) line.push_back(*request);
    return line;
}

Line passthrough_line(const std::filesystem::path& uv, const std::vector<std::string>& args) {
    Line line = starting(uv, {});
    append(line, args);
    return line;
}

bool reports_missing_interpreter(std::string_view stderr_text) {
    return has(stderr_text, "interpreter") &&
           has_any(stderr_text, {"No interpreter found", "No virtual environment found", "can be installed with"});
}

bool reports_stale_lock(std::string_view stderr_text) {
    return has_any(stderr_text,
                   {"needs to be updated", "not up-to-date", "Unable to find lockfile", "lockfile does not exist"});
}

bool reports_refused_project_write(std::string_view stderr_text) {
    // Bare "Permission denied" counts only alongside egg-info; otherwise the form followed by a
    // quote is required.
    return has_any(stderr_text, {"Read-only file system", "Operation not permitted", "Permission denied: '"}) ||
           (has(stderr_text, "Permission denied") && has(stderr_text, "egg-info"));
}

bool reports_environment_change(std::string_view stderr_text) {
    std::size_t start = 0;
    while (start < stderr_text.size()) {
        // The last line need not end in a newline; min clamps npos to the text's end.
        const auto end = std::min(stderr_text.find('\n', start), stderr_text.size());
        const auto line = trim(stderr_text.substr(start, end - start));
        // Lines are trimmed first, so indented "+ pkg" lines still match.
        if (line.starts_with("+ ") || line.starts_with("- ") || line.starts_with("~ ")) return true;
        start = end + 1;
    }
    return false;
}

std::optional<std::string> pyvenv_version(std::string_view cfg) {
    while (!cfg.empty()) {
        const auto end = cfg.find('\n');
        std::string_view line = cfg.substr(0, end);
        cfg = end == std::string_view::npos ? std::string_view{} : cfg.substr(end + 1);
        // Drops the carriage return of CRLF line endings.
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto rest = after_prefix(line);
        if (!rest) continue;
        // Leading '=' characters are skipped and whitespace is trimmed: "= 3.12.1" gives "3.12.1",
        // and a rest made only of '=' gives an empty string.
        const auto value = trim(rest->substr(std::min(rest->find_first_not_of('='), rest->size())));
        // The first matching line decides; its value is sanitized, then capped at 64 characters.
        return first_chars(util::sanitize(value), kMaxVersionChars);
    }
    return std::nullopt;
}

}  // namespace tarn::uv
