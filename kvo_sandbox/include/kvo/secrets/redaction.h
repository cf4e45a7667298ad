// secrets/: keeping credentials away from confined code: redaction of what it
// prints (here) and the secrets broker (broker.h).
//
// Output redaction: finds credential-shaped text in command output by a fixed
// table of rules and replaces it before anything is persisted, so a token a
// confined command printed never reaches a receipt on disk.
#pragma once

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvo {

// One entry of the static rule table.
struct SecretRule {
    std::string_view id;           // upper-case identifier
    std::string_view description;
    std::string_view pattern;      // Perl-style expression
    // Lower-case texts of which one must occur in the lower-cased line before
    // the expression runs; empty means the expression always runs.
    std::span<const std::string_view> keywords;
    // Absent: the whole match is the secret. Present: only this capture group
    // is, and only when its entropy reaches min_entropy (bits per byte).
    std::optional<std::size_t> secret_group;
    float min_entropy = 0.0F;
};

struct RegexFree {
    void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};

struct CompiledRule {
    std::unique_ptr<pcre2_code, RegexFree> regex;
    SecretRule rule;
};

// The rule table compiled once per process on first use, in table order, and
// shared read-only by all threads. A pattern that does not compile is a defect
// of the table: the process stops.
const std::vector<CompiledRule>& compiled_rules();

// Compiles the rule table and its keyword index, which the first redaction
// would otherwise do (about half a millisecond), on a thread of its own at
// the lowest priority: a caller about to wait for a command starts it first,
// so that the work overlaps the wait and not the command's start. The
// future's destructor waits for the thread; it is empty when no thread could
// be started, and the first redaction compiles.
std::future<void> prepare_redaction();

// The whole text with every detected secret replaced by "‹redacted›". Line
// terminators (LF or CRLF) are kept as they are. Never fails: invalid UTF-8 is
// replaced by U+FFFD first, so the result is always valid UTF-8.
std::string redact_text(std::string_view text);

// The same for one line given without its terminator.
std::string redact_line(std::string_view line);

}  // namespace kvo
