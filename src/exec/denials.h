// Denial attribution: the sandbox does not report what it blocked, so the
// refusals are read back from what the command printed. Each one is judged
// by whether tarn would ever suggest widening the policy for it; credential
// paths and the read-only environment never are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::receipt {

enum class DenialKind { Filesystem, Network };
std::string_view to_text(DenialKind kind);

// What a denial suggests.
struct Verdict {
    enum class Kind { Suggestable, Unnamed, ByDesign };
    Kind kind = Kind::Suggestable;
    std::string reason{};  // by design only: why tarn will never suggest it

    static Verdict suggestable() { return {}; }
    static Verdict unnamed() { return {Kind::Unnamed, {}}; }
    static Verdict by_design(std::string why) { return {Kind::ByDesign, std::move(why)}; }
    bool operator==(const Verdict&) const = default;
};

struct Denial {
    DenialKind kind = DenialKind::Filesystem;
    std::string target{};  // path, host, or kUnnamedHost
    Verdict verdict{};
    std::string evidence{};  // tail of the output line it came from
    bool operator==(const Denial&) const = default;
};

inline constexpr std::string_view kUnnamedHost = "(host not named in the error)";

// At most this many denials are kept per run. A command chooses what it
// prints, and may print millions of distinct refusals to stall tarn or swell
// its receipt log; past the limit they are only counted.
inline constexpr size_t kMaxDenials = 100;

struct Denials {
    std::vector<Denial> kept{};  // first seen first, at most kMaxDenials
    std::uint64_t dropped = 0;   // distinct denials found beyond those
};

// The denials in `output` (already scrubbed), each kind and target once. A
// filesystem denial at or below one of `roots` is the read-only environment.
Denials analyze(std::string_view output, std::span<const std::filesystem::path> roots);

// The longest absolute path on a line.
std::optional<std::string> filesystem_denial(std::string_view line);
// The host of the first https:// (else http://) address, when dotted.
std::optional<std::string> url_host(std::string_view line);
// The first quoted piece (single quotes, then double) that looks like a host.
std::optional<std::string> quoted_host(std::string_view line);
// The leading run of ASCII letters, digits, "-" and ".".
std::string_view host_from_line(std::string_view text);
// A lower-case DNS name, not a dotted Python name or a file name.
bool looks_like_host(std::string_view text);

// Without surrounding (trailing) Unicode white space.
std::string_view trim_space(std::string_view text);
std::string_view trim_end_space(std::string_view text);

}  // namespace tarn::receipt
