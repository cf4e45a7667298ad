// Line-based redaction with the compiled rule table.
#include "kvo/secrets/redaction.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "support/entropy.h"
#include "secrets/keyword_index.h"
#include "kvo/error.h"

namespace kvo {
namespace {

// U+2039 and U+203A: distinct from the marker put in place of brokered values,
// so a reader can tell which mechanism removed a value.
constexpr std::string_view kMarker = "\u2039redacted\u203A";

struct Span {
    std::size_t start;
    std::size_t end;
};

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

struct MatchContextFree {
    void operator()(pcre2_match_context* context) const noexcept { pcre2_match_context_free(context); }
};

// Backtracking steps one search may take; real lines need a few hundred.
constexpr uint32_t kMatchLimit = 100000;

std::uint32_t max_capture_count(const std::vector<CompiledRule>& rules) {
    std::uint32_t most = 0;
    for (const CompiledRule& compiled : rules) {
        std::uint32_t count = 0;
        pcre2_pattern_info(compiled.regex.get(), PCRE2_INFO_CAPTURECOUNT, &count);
        most = std::max(most, count);
    }
    return most;
}

// Only A to Z change, so the copy keeps the line's length and offsets.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Invalid UTF-8 is replaced first: the engine then never meets bytes it would
// reject, and the result is always fit for a JSON receipt. Pure ASCII, the
// common case, is valid as it is and is not copied.
std::string_view valid_utf8(std::string_view bytes, std::string& repaired) {
    if (std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return bytes;
    repaired = lossy_utf8(bytes);
    return repaired;
}

const KeywordIndex& keyword_index() {
    static const KeywordIndex index(compiled_rules());
    return index;
}

}  // namespace

std::future<void> prepare_redaction() {
    try {
        return std::async(std::launch::async, [] {
#if defined(__linux__)
            // Least favoured by the scheduler: the caller is still starting
            // the command, and the compiled rules are needed only once it has
            // ended (on a saturated host that may make the wait for them a
            // little longer).
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
#endif
            keyword_index();
        });
    } catch (const std::system_error&) {
        return {};
    }
}

namespace {

// Redacts line after line, reusing its buffers so that a long log costs no
// allocation per line.
class Redactor {
public:
    Redactor()
        : rules_(compiled_rules()),
          keywords_(keyword_index()),
          // A failed allocation leaves this null; pcre2_match then reports an
          // error for every line, and such lines are redacted whole.
          match_(pcre2_match_data_create(max_capture_count(rules_) + 1, nullptr)),
          limits_(pcre2_match_context_create(nullptr)) {
        // Output is written by the confined program: a line built to make the
        // engine backtrack from every position must not stall the receipt.
        // Past the budget the rest of the line is hidden (below).
        if (limits_) pcre2_set_match_limit(limits_.get(), kMatchLimit);
    }

    void redact_into(std::string_view bytes, std::string& out) {
        // A line feed never continues a UTF-8 sequence, so repairing line by
        // line gives the same text as repairing the whole.
        const std::string_view line = valid_utf8(bytes, repaired_);
        lower_.resize(line.size());
        std::ranges::transform(line, lower_.begin(), lower_ascii);
        spans_.clear();
        const std::uint64_t candidates = keywords_.candidates(lower_);
        for (std::size_t i = 0; i < rules_.size(); ++i)
            if (candidates >> i & 1U) collect_spans(rules_[i], line);
        append_redacted(line, out);
    }

private:
    void collect_spans(const CompiledRule& compiled, std::string_view line) {
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(line.data());
        PCRE2_SIZE offset = 0;
        for (;;) {
            // The line was validated (or repaired) before.
            const int rc = pcre2_match(compiled.regex.get(), subject, line.size(), offset,
                                       PCRE2_NO_UTF_CHECK, match_.get(), limits_.get());
            if (rc == PCRE2_ERROR_NOMATCH) return;
            if (rc < 0) {
                // The engine gave up (match limit, memory): hide the rest of
                // the line rather than let a secret through unexamined.
                keep(offset, line.size());
                return;
            }
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_.get());
            keep_candidate(compiled.rule, line, ovector);
            if (ovector[1] == ovector[0]) return;  // an empty match would not advance
            offset = ovector[1];
        }
    }

    void keep_candidate(const SecretRule& rule, std::string_view line,
                        const PCRE2_SIZE* ovector) {
        const std::size_t group = rule.secret_group.value_or(0);
        const PCRE2_SIZE start = ovector[2 * group];
        const PCRE2_SIZE end = ovector[2 * group + 1];
        if (start == PCRE2_UNSET) return;
        // Placeholders such as "xxxx" have low entropy and are left readable.
        const std::string_view candidate = line.substr(start, end - start);
        if (rule.secret_group && shannon_entropy(candidate) < rule.min_entropy) return;
        keep(start, end);
    }

    void keep(std::size_t start, std::size_t end) {
        if (end > start) spans_.push_back({start, end});
    }

    // Merges overlapping or touching spans, then writes the line with one
    // marker per merged span.
    void append_redacted(std::string_view line, std::string& out) {
        if (spans_.empty()) {
            out.append(line);
            return;
        }
        std::ranges::stable_sort(spans_, {}, &Span::start);
        std::size_t kept = 0;
        for (const Span& span : spans_) {
            if (kept > 0 && span.start <= spans_[kept - 1].end)
                spans_[kept - 1].end = std::max(spans_[kept - 1].end, span.end);
            else
                spans_[kept++] = span;
        }
        spans_.resize(kept);
        std::size_t pos = 0;
        for (const Span& span : spans_) {
            out.append(line.substr(pos, span.start - pos));
            out.append(kMarker);
            pos = span.end;
        }
        out.append(line.substr(pos));
    }

    const std::vector<CompiledRule>& rules_;
    const KeywordIndex& keywords_;
    std::unique_ptr<pcre2_match_data, MatchDataFree> match_;
    std::unique_ptr<pcre2_match_context, MatchContextFree> limits_;
    std::string repaired_;
    std::string lower_;
    std::vector<Span> spans_;
};

}  // namespace

std::string redact_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    Redactor redactor;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::size_t next = newline == std::string_view::npos ? rest.size() : newline + 1;
        std::string_view line = rest.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        redactor.redact_into(line, out);
        out.append(rest.substr(line.size(), next - line.size()));
        rest.remove_prefix(next);
    }
    return out;
}

std::string redact_line(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    Redactor().redact_into(line, out);
    return out;
}

}  // namespace kvo
