/*
 * Reads sandbox refusals back out of what a command printed. analyze splits the output into
 * trimmed lines and walks them in order. A line with a network failure marker becomes a network
 * denial, with any host named on it or on the ten lines before it. A line with a permission marker
 * becomes a filesystem denial when it holds an absolute path, or a network denial when socket code
 * appears nearby. Every candidate goes through one Collector, which keeps each kind and target
 * once, caps the list and drops the unnamed-host placeholder once a named host exists.
 */
#include "exec/denials.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "project/project.h"
#include "base/util.h"

namespace tarn::receipt {

namespace {

using Markers = std::span<const std::string_view>;

// Failures a blocked connection produces.
constexpr std::array<std::string_view, 8> kNetworkMarkers{
    "Network is unreachable", "Temporary failure in name resolution", "Name or service not known",
    "nodename nor servname provided", "Could not resolve host", "failed to lookup address information",
    "No route to host", "getaddrinfo"};
// A line is checked for these only when no network marker matched, so a line holding both kinds is
// a network denial.
constexpr std::array<std::string_view, 5> kPermissionMarkers{
    "Permission denied", "Read-only file system", "Operation not permitted", "EACCES", "EPERM"};
// A permission error near one of these came from a socket, not a file.
constexpr std::array<std::string_view, 14> kSocketMarkers{
    "create_connection", "getaddrinfo", "socket.py", "_socket", ".connect(", "connect_ex", "sock.connect",
    "urlopen", "urllib", "httplib", "http/client", "httpx", "aiohttp", "ssl.py"};
// Phrases after which a resolver error names its host.
constexpr std::array<std::string_view, 4> kHostMarkers{
    "Could not resolve host:", "resolve host", "hostname", "connect to"};
// Matched as substrings anywhere in the path text, so "/home/u/.ssh/id_ed25519" and "/etc/shadow"
// both count as credential paths.
constexpr std::array<std::string_view, 9> kCredentialParts{
    ".ssh", ".aws", ".gnupg", ".netrc", ".git-credentials", ".pypirc", "/etc/shadow", "/etc/gshadow", "/etc/sudoers"};
// Dotted Python names (module attributes) are not hosts.
constexpr std::array<std::string_view, 12> kModuleLabels{
    "os", "ssl", "http", "self", "httpx", "socket", "urllib", "urllib3", "aiohttp", "asyncio", "requests", "botocore"};
// File names are not hosts either.
constexpr std::array<std::string_view, 30> kFileSuffixes{
    "py", "pyc", "pyi", "txt", "toml", "json", "lock", "cfg", "ini", "md", "yaml", "yml", "sh", "rs", "so",
    "whl", "tar", "gz", "zip", "log", "xml", "html", "csv", "db", "sqlite", "egg", "bak", "tmp", "conf", "pth"};

// A file whose name has this prefix is folded by path_target into one wildcard target per
// directory and judged as macOS noise.
constexpr std::string_view kXcrunPrefix = "xcrun_db-";
// Both host_before and near_socket_code reach back at most this many lines, and fewer near the
// start of the output.
constexpr size_t kLookBack = 10;
constexpr size_t kEvidenceBytes = 200;

constexpr std::string_view kReadOnlyEnvironment =
    "the environment is read-only while your code runs, so packages cannot be patched between runs. Change it "
    "with `tarn add`/`tarn sync`, not by widening the run policy.";
constexpr std::string_view kCredentialPath =
    "this is a credential path. tarn will not suggest granting it; if a tool truly needs one, pass it as a "
    "declared secret instead.";
constexpr std::string_view kMacosNoise =
    "macOS noise, not a boundary problem: the /usr/bin tool shims (git, clang, python3) cache their toolchain "
    "lookup in the host's shared temp directory, which they locate through the kernel rather than TMPDIR — so "
    "tarn cannot redirect it and will not grant it, because a directory host processes read is a drop point "
    "every sandboxed command would share. The command itself succeeded.";

// Case-sensitive substring test: true when any needle occurs anywhere in text, false for an empty
// needle list.
bool contains_any(std::string_view text, Markers needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Whole-string equality, used on single labels, so "os" matches but "osx" does not.
bool is_one_of(std::string_view text, Markers words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// Byte length of the Unicode white-space character at text[i], 0 when there is none.
size_t space_at(std::string_view text, size_t i) {
    static constexpr std::array<std::string_view, 19> kWide{
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    char c = text[i];
    // The ASCII space and tab through carriage return (0x09 to 0x0D) each take one byte. i must be
    // below text.size().
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (static_cast<unsigned char>(c) < 0x80) return 0;  // every wide one starts above ASCII
    // Each wide character is a multi-byte UTF-8 sequence and must match whole at i to count.
    for (std::string_view space : kWide)
        if (text.substr(i).starts_with(space)) return space.size();
    return 0;
}

// Tries the last one, two and three bytes in turn and accepts the first whose start is a
// white-space character of exactly that length. A two-byte space at the end fails at length 1,
// because its last byte starts no character, and matches at length 2.
size_t space_ending_at(std::string_view text) {
    for (size_t len = 1; len <= 3 && len <= text.size(); ++len)
        if (space_at(text, text.size() - len) == len) return len;
    return 0;
}

// Blank lines stay as empty views so indices stay in step with the output: "a\n\nb\n" gives "a",
// "" and "b", with no entry after the final newline. The views point into text, which must outlive
// them.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // When no newline is left, npos is clamped to the size, so the last line runs to the end.
        size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(trim_space(text.substr(0, end)));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// Pieces between white space, quotes and parentheses.
std::vector<std::string_view> path_pieces(std::string_view line) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i < line.size();) {
        // A quote, parenthesis or white-space character ends the current piece; n is how many
        // bytes that separator spans.
        size_t n = std::string_view("\"'()").find(line[i]) != std::string_view::npos ? 1 : space_at(line, i);
        if (n == 0) {
            ++i;
            continue;
        }
        // Adjacent separators yield empty pieces: `open("/a")` splits into "open", "", "/a", ""
        // and a final empty piece, which callers skip by size.
        pieces.push_back(line.substr(start, i - start));
        i += n;
        start = i;
    }
    pieces.push_back(line.substr(start));
    return pieces;
}

// A URL's host is preferred over a quoted one on the same line.
std::optional<std::string> named_host(std::string_view line) {
    if (auto host = url_host(line)) return host;
    return quoted_host(line);
}

// Markers are tried in array order, each at its first occurrence only. After the marker, spaces,
// quotes and colons are skipped, and the following host-character run must pass looks_like_host:
// "Could not resolve host: pypi.org" gives "pypi.org".
std::optional<std::string> host_after_marker(std::string_view line) {
    for (std::string_view marker : kHostMarkers) {
        size_t at = line.find(marker);
        if (at == std::string_view::npos) continue;
        std::string_view rest = line.substr(at + marker.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(" \"':"), rest.size()));
        std::string_view host = host_from_line(rest);
        if (looks_like_host(host)) return std::string(host);
    }
    return std::nullopt;
}

// A host named by one of the up to ten lines before line i, nearest first.
std::optional<std::string> host_before(const std::vector<std::string_view>& lines, size_t i) {
    // Only lines before i are searched, never line i itself; at i = 0 the loop does not run.
    for (size_t back = 1; back <= kLookBack && back <= i; ++back)
        if (auto host = named_host(lines[i - back])) return host;
    return std::nullopt;
}

// Line i is searched for a URL or quoted host, then for a host after a resolver phrase, and only
// then are the preceding lines searched.
std::optional<std::string> failed_host(const std::vector<std::string_view>& lines, size_t i) {
    if (auto host = named_host(lines[i])) return host;
    if (auto host = host_after_marker(lines[i])) return host;
    return host_before(lines, i);
}

bool near_socket_code(const std::vector<std::string_view>& lines, size_t i) {
    size_t first = i > kLookBack ? i - kLookBack : 0;
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(first),
                       lines.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       [](std::string_view line) { return contains_any(line, kSocketMarkers); });
}

bool is_xcrun_cache(const std::filesystem::path& path) {
    // Only the final path component is tested for the prefix.
    return path.filename().string().starts_with(kXcrunPrefix);
}

Verdict judge_path(const std::string& text, std::span<const std::filesystem::path> roots) {
    std::filesystem::path path(text);
    // The first check that hits decides. A path at or below any root is the read-only environment
    // even when it is also a credential path; credential substrings come next, then the macOS
    // cache; anything else may be suggested.
    if (std::any_of(roots.begin(), roots.end(), [&](const auto& root) { return path_within(path, root); }))
        return Verdict::by_design(std::string(kReadOnlyEnvironment));
    if (contains_any(text, kCredentialParts)) return Verdict::by_design(std::string(kCredentialPath));
    if (is_xcrun_cache(path)) return Verdict::by_design(std::string(kMacosNoise));
    return Verdict::suggestable();
}

// Every toolchain-lookup cache file of one directory is one denial.
std::string path_target(const std::string& text) {
    std::filesystem::path path(text);
    // "/tmp/d/xcrun_db-abc" becomes "/tmp/d/xcrun_db-*", so every such file in one directory
    // shares a dedup key. A bare name with no parent is returned unchanged.
    if (!is_xcrun_cache(path) || !path.has_parent_path()) return text;
    return (path.parent_path() / "xcrun_db-*").string();
}

bool is_unnamed_network(const Denial& d) { return d.kind == DenialKind::Network && d.target == kUnnamedHost; }

// The denials of one output, each kind and target once (the first one, with
// its evidence and verdict, wins). Looking a target up in a hash set keeps
// the work linear in the output: searching the list instead let 2 MiB of
// distinct refusals stall tarn for most of a minute.
class Collector {
public:
    void push(DenialKind kind, std::string_view target, Verdict verdict, std::string_view line) {
        // Target and evidence are sanitized before the key is built, so duplicates are compared in
        // their sanitized form.
        Denial denial{kind, util::sanitize(target), std::move(verdict),
                      util::sanitize(util::tail(line, kEvidenceBytes))};
        // The kind is part of the key, so the same text seen as a host and as a path counts as two
        // denials.
        std::string key = std::string(to_text(kind)) + '\n' + denial.target;
        // Dedup runs before the cap, so dropped counts only distinct denials, and a repeat past
        // the limit is not counted again.
        if (!seen_.insert(std::move(key)).second) return;
        const bool unnamed = is_unnamed_network(denial);
        // Set only by a newly seen named host; finish uses it to discard the unnamed placeholder.
        named_network_ = named_network_ || (kind == DenialKind::Network && !unnamed);
        if (found_.kept.size() < kMaxDenials) {
            found_.kept.push_back(std::move(denial));
        } else {
            ++found_.dropped;
            // Dedup lets at most one unnamed network denial in, so this flag tells whether that
            // single one went into dropped rather than kept.
            unnamed_dropped_ = unnamed_dropped_ || unnamed;
        }
    }

    void push_network(const std::optional<std::string>& host, std::string_view line) {
        if (host) push(DenialKind::Network, *host, Verdict::suggestable(), line);
        else push(DenialKind::Network, kUnnamedHost, Verdict::unnamed(), line);
    }

    // A connection whose host the error left out is most likely one that is
    // named elsewhere in the same output.
    Denials finish() && {
        // With one key for the unnamed placeholder, at most one exists: it is erased from kept, or
        // taken off the dropped count if it was only counted. Erasing does not refill kept from
        // dropped denials.
        if (named_network_) {
            std::erase_if(found_.kept, is_unnamed_network);
            if (unnamed_dropped_) --found_.dropped;
        }
        return std::move(found_);
    }

private:
    Denials found_;
    // Holds the key of every distinct denial, kept or dropped, so it grows with the distinct
    // count, not just with the kept list.
    std::unordered_set<std::string> seen_;
    bool named_network_ = false;
    bool unnamed_dropped_ = false;
};

void attribute_permission_error(Collector& found, const std::vector<std::string_view>& lines, size_t i,
                                std::span<const std::filesystem::path> roots) {
    // An absolute path makes the line a filesystem denial; otherwise it counts as network only
    // near socket code, with its host taken from earlier lines. A permission error with neither is
    // not recorded.
    if (auto path = filesystem_denial(lines[i]))
        found.push(DenialKind::Filesystem, path_target(*path), judge_path(*path, roots), lines[i]);
    else if (near_socket_code(lines, i))
        found.push_network(host_before(lines, i), lines[i]);
}

bool host_char(char c) {
    // Unlike dns_char this admits upper case, so "Example.com" is cut out whole; looks_like_host
    // then rejects it, while url_host keeps it.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool dns_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

std::optional<std::string> host_after_scheme(std::string_view line, std::string_view scheme) {
    size_t at = line.find(scheme);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view host = host_from_line(line.substr(at + scheme.size()));
    if (host.find('.') == std::string_view::npos) return std::nullopt;
    return std::string(host);
}

std::optional<std::string> quoted_with(std::string_view line, char quote) {
    // Pieces 2, 4, 6 ... of a split at the quote lie between quotes.
    size_t open = line.find(quote);
    while (open != std::string_view::npos) {
        size_t close = line.find(quote, open + 1);
        if (close == std::string_view::npos) break;
        std::string_view piece = line.substr(open + 1, close - open - 1);
        if (looks_like_host(piece)) return std::string(piece);
        // The next opening quote is sought after the closing one, so text between two quoted
        // pieces is never taken as a piece.
        open = line.find(quote, close + 1);
    }
    return std::nullopt;
}

}  // namespace

// Any kind other than Network reads as filesystem; these words also form the Collector's dedup
// keys.
std::string_view to_text(DenialKind kind) { return kind == DenialKind::Network ? "network" : "filesystem"; }

Denials analyze(std::string_view output, std::span<const std::filesystem::path> roots) {
    auto lines = trimmed_lines(output);
    Collector found;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Blank lines are skipped but keep their index, so lookback windows still count them.
        if (lines[i].empty()) continue;
        if (contains_any(lines[i], kNetworkMarkers)) found.push_network(failed_host(lines, i), lines[i]);
        else if (contains_any(lines[i], kPermissionMarkers)) attribute_permission_error(found, lines, i, roots);
    }
    return std::move(found).finish();
}

std::optional<std::string> filesystem_denial(std::string_view line) {
    std::optional<std::string> longest;
    for (std::string_view piece : path_pieces(line)) {
        if (piece.size() < 2 || piece.front() != '/') continue;
        // Strips trailing colons, semicolons, commas and dots, so "/etc/hosts:" becomes
        // "/etc/hosts". The leading '/' ensures find_last_not_of finds a character, so "/:"
        // shrinks to "/".
        piece.remove_suffix(piece.size() - piece.find_last_not_of(":;,.") - 1);
        // With >=, a later piece of equal length replaces an earlier one.
        if (!longest || piece.size() >= longest->size()) longest = std::string(piece);
    }
    return longest;
}

std::optional<std::string> url_host(std::string_view line) {
    if (auto host = host_after_scheme(line, "https://")) return host;
    return host_after_scheme(line, "http://");
}

std::optional<std::string> quoted_host(std::string_view line) {
    if (auto host = quoted_with(line, '\'')) return host;
    return quoted_with(line, '"');
}

std::string_view host_from_line(std::string_view text) {
    auto end = std::find_if_not(text.begin(), text.end(), host_char);
    return text.substr(0, static_cast<size_t>(end - text.begin()));
}

bool looks_like_host(std::string_view raw) {
    std::string_view text = trim_space(raw);
    // Four characters is the shortest name with a one-character label, a dot and a two-letter last
    // label, as in "a.io".
    if (text.size() < 4 || text.size() > 253) return false;
    if (text.find('.') == std::string_view::npos || text.front() == '.' || text.front() == '/' ||
        text.back() == '.')
        return false;
    if (!std::all_of(text.begin(), text.end(), dns_char)) return false;
    std::string_view first = text.substr(0, text.find('.'));
    std::string_view last = text.substr(text.rfind('.') + 1);
    // "os.path" fails on its first label and "setup.py" on its last.
    if (is_one_of(first, kModuleLabels) || is_one_of(last, kFileSuffixes)) return false;
    return last.size() >= 2 && last.size() <= 24 &&
           std::all_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string_view trim_end_space(std::string_view text) {
    while (size_t n = space_ending_at(text)) text.remove_suffix(n);
    return text;
}

std::string_view trim_space(std::string_view text) {
    while (!text.empty())
        if (size_t n = space_at(text, 0)) text.remove_prefix(n);
        else break;
    return trim_end_space(text);
}

}  // namespace tarn::receipt
