#include "base/toml_parse.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tarn {

namespace {

// toml++ 3.3.0 has two kinds of fault that a hostile file reaches:
//  - it asserts that a table header begins with a key ("[)]", "[" followed
//    by a NUL or a line break), that an array item is not a closing brace
//    ("a = [}"), that the 'T' of a date-time is followed by a digit
//    ("d = 1979-05-27Tx7:32:00"), where a value is followed by a space and
//    a digit, that the value is a date with a time to come
//    ("d = 1979-05-27 0#"), and, where a value shaped like a date once its
//    underscores are dropped is followed by a space, that it is short
//    enough for its look-back buffer ("d = 1979-05" with 120 underscores
//    and "-2- 0." or "-2- " and a control character, "n=0989-n" and a
//    NUL with 117 underscores and "-1- "); with assertions
//    compiled out that is undefined behaviour, and with them a crash;
//  - its test for non-ASCII white space reaches an unreachable point for
//    U+00A1 to U+0499, U+2C5E to U+3057 (but U+3000) and U+FB26 to U+FEFE.
//    The parser applies that test to every character outside a string, to
//    every character of a number, date or boolean up to the next delimiter
//    (quotes included: "1'é'" is scanned as one value), and to the first
//    character after a backslash and any line breaks in a multi-line
//    string.
// The scan below follows the parser's view of the text closely enough to
// refuse those places. Everything it refuses is outside TOML except
// a multi-line string resuming a backslash-continued line with a non-ASCII
// character, which the user can write as a \u escape instead.
constexpr std::string_view kNotAscii = "a non-ASCII character outside a string or comment is not TOML";
constexpr std::string_view kNoHeaderKey = "a table header must begin with a key";
constexpr std::string_view kBraceInArray = "an array item must be a value, not '}'";
constexpr std::string_view kSpaceDigit = "a space and a digit may follow only a date, as its time";
constexpr std::string_view kNoTime = "a date's 'T' must be followed by a time";
constexpr std::string_view kUnderscoreInDate = "a date cannot contain '_'";
constexpr std::string_view kNotAsciiAfterBackslash =
    "tarn's TOML reader cannot take a non-ASCII character right after a backslash (and any line breaks) in a "
    "multi-line string; write it as a \\u escape";

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}
// What ends a number, date or boolean for the parser (ASCII white space
// includes vertical tab and form feed there).
bool ends_value(char c) {
    return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',' || c == '#';
}
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

struct Refusal {
    size_t at;
    std::string_view why;
};

// Line and column as toml++ counts them: from 1, in characters, after any
// byte-order mark.
std::string position(std::string_view text, size_t at) {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if (!is_continuation_byte(text[i])) {
            ++column;
        }
    }
    return fmt::format("line {}, column {}", line, column);
}

class Scan {
public:
    explicit Scan(std::string_view text) : text_(text) {
        if (text_.starts_with(kByteOrderMark)) at_ = kByteOrderMark.size();
    }

    std::optional<Refusal> run() {
        while (at_ < text_.size())
            if (auto refusal = step()) return refusal;
        return std::nullopt;
    }

private:
    // What the parser takes the next token outside strings to be.
    enum class Expect { Key, KeyDone, Value, ValueDone };

    char peek(size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
    bool expecting_value() const { return expect_ == Expect::Value || expect_ == Expect::ValueDone; }

    std::optional<Refusal> step() {
        const char c = peek();
        if (!is_ascii(c)) return Refusal{at_, kNotAscii};
        if (c == '"' || c == '\'') return string(c);
        if (c == '[') return open_bracket();
        if (c == '#') {
            while (at_ < text_.size() && text_[at_] != '\n') ++at_;
            return std::nullopt;
        }
        if (c == '}' && expect_ == Expect::Value && !open_.empty() && open_.back() == '[')
            return Refusal{at_, kBraceInArray};
        if (expecting_value() && !is_structural(c)) return value();
        punctuation(c);
        return std::nullopt;
    }

    static bool is_structural(char c) {
        return is_blank(c) || (c >= '\n' && c <= '\r') || c == '{' || c == ']' || c == '}' || c == ',';
    }

    void punctuation(char c) {
        if (is_key_char(c)) {
            while (is_key_char(peek())) ++at_;
            expect_ = Expect::KeyDone;
            return;
        }
        ++at_;
        switch (c) {
            case '\n':
                if (open_.empty()) expect_ = Expect::Key;
                break;
            case '.': expect_ = Expect::Key; break;
            case '=': expect_ = Expect::Value; break;
            case '{':
                open_.push_back('{');
                expect_ = Expect::Key;
                break;
            case ']':
            case '}':
                if (!open_.empty()) open_.pop_back();
                expect_ = Expect::ValueDone;
                break;
            case ',':
                expect_ = open_.empty() ? Expect::ValueDone : open_.back() == '[' ? Expect::Value : Expect::Key;
                break;
            default: break;
        }
    }

    // A table header where a key may start a line, an array anywhere else.
    std::optional<Refusal> open_bracket() {
        if (expect_ != Expect::Key || !open_.empty()) {
            ++at_;
            open_.push_back('[');
            expect_ = Expect::Value;
            return std::nullopt;
        }
        ++at_;
        if (peek() == '[') ++at_;
        while (is_blank(peek())) ++at_;
        const char first = peek();
        if (at_ < text_.size() && !is_key_char(first) && first != '"' && first != '\'' && first != ']')
            return Refusal{at_, kNoHeaderKey};
        return std::nullopt;
    }

    // A number, date, boolean or anything else the parser scans as one value.
    std::optional<Refusal> value() {
        const size_t start = at_;
        for (; at_ < text_.size() && !ends_value(text_[at_]); ++at_) {
            const char c = text_[at_];
            if (!is_ascii(c)) return Refusal{at_, kNotAscii};
            // Only "true" begins with one; within a value it parts date and time.
            if ((c == 'T' || c == 't') && at_ > start && !is_digit(peek(1))) return Refusal{at_, kNoTime};
        }
        expect_ = Expect::ValueDone;
        const std::string_view run = text_.substr(start, at_ - start);
        // The parser reads on for a time after a space and a digit.
        const bool time_follows = at_ + 2 < text_.size() && !ends_value(peek(2));
        if (peek() == ' ' && is_digit(peek(1)) && !(is_local_date(run) && time_follows))
            return Refusal{at_ + 1, kSpaceDigit};
        // Before any space it looks for a time behind anything shaped like a
        // date, counting the underscores it skipped against its buffer.
        if (peek() == ' ' && run.find('_') != std::string_view::npos && date_shaped(without_underscores(run)))
            return Refusal{start, kUnderscoreInDate};
        return std::nullopt;
    }

    static std::string without_underscores(std::string_view run) {
        std::string out;
        std::copy_if(run.begin(), run.end(), std::back_inserter(out), [](char c) { return c != '_'; });
        return out;
    }

    // What the parser may take for a date with a time to come: ten
    // characters beginning with a digit, dashes at the fifth and eighth
    // (letters and control characters that mean nothing to its number
    // scan count too). With an underscore this is never valid TOML: no
    // number has a dash at both places, and no date an underscore.
    static bool date_shaped(std::string_view run) {
        return run.size() == 10 && is_digit(run[0]) && run[4] == '-' && run[7] == '-';
    }

    static bool is_local_date(std::string_view run) {
        if (run.size() != 10) return false;
        for (size_t i = 0; i < run.size(); ++i)
            if (i == 4 || i == 7 ? run[i] != '-' : !is_digit(run[i])) return false;
        return true;
    }

    std::optional<Refusal> string(char quote) {
        const bool multi_line = peek(1) == quote && peek(2) == quote;
        at_ += multi_line ? 3 : 1;
        expect_ = expecting_value() ? Expect::ValueDone : Expect::KeyDone;
        if (!multi_line) {
            single_line(quote);
            return std::nullopt;
        }
        return quote == '"' ? multi_line_basic() : (multi_line_literal(), std::nullopt);
    }

    // Ends at its quote or at a line break, where the parser fails.
    void single_line(char quote) {
        while (at_ < text_.size() && !is_line_break(text_[at_])) {
            const char c = text_[at_];
            if (c == quote) {
                ++at_;
                return;
            }
            at_ += quote == '"' && c == '\\' ? 2 : 1;
        }
    }

    // Three to five quotes close a multi-line string, the parser keeping up
    // to two of them as content; fewer are content.
    bool closes(char quote) {
        size_t run = 0;
        while (peek(run) == quote) ++run;
        at_ += std::min<size_t>(run, 5);
        return run >= 3;
    }

    void multi_line_literal() {
        while (at_ < text_.size())
            if (text_[at_] != '\'') ++at_;
            else if (closes('\'')) return;
    }

    std::optional<Refusal> multi_line_basic() {
        enum class After { Nothing, Backslash, LineContinued } after = After::Nothing;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (after != After::Nothing) {
                if (!is_ascii(c)) return Refusal{at_, kNotAsciiAfterBackslash};
                if (is_blank(c) || is_line_break(c)) {
                    after = After::LineContinued;
                    ++at_;
                    continue;
                }
                const bool escaped = after == After::Backslash;
                after = After::Nothing;
                if (escaped) {
                    ++at_;
                    continue;
                }
            }
            if (c == '\\') {
                after = After::Backslash;
                ++at_;
            } else if (c != '"') {
                ++at_;
            } else if (closes('"')) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::string_view text_;
    size_t at_ = 0;
    Expect expect_ = Expect::Key;
    // The arrays and inline tables open at this point, innermost last.
    std::vector<char> open_;
};

}  // namespace

std::optional<std::string> unsafe_for_toml_parser(std::string_view text) {
    auto refusal = Scan(text).run();
    if (!refusal) return std::nullopt;
    return fmt::format("{} ({})", refusal->why, position(text, refusal->at));
}

tl::expected<toml::table, std::string> parse_toml(std::string_view text) {
    if (auto unsafe = unsafe_for_toml_parser(text)) return tl::unexpected(std::move(*unsafe));
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        if (where.line == 0) return tl::unexpected(std::string(e.description()));
        return tl::unexpected(fmt::format("{} (line {}, column {})", e.description(), where.line, where.column));
    }
}

}  // namespace tarn
