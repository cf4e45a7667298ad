/*
 * Renders an ordered table of values as TOML text, keeping the table's own key order so equal
 * input always gives equal text. At the top level a plain value becomes a `key = value` line and a
 * table becomes a `[section]` block; any table or array deeper down is written inline. Each
 * renderer returns either text or an error message, and the first error ends the whole write, so
 * callers never see partial text. Keys stay bare only when every character is an ASCII letter,
 * digit, '_' or '-'; all other keys and all strings go through quote, which refuses invalid UTF-8
 * and escapes control characters.
 */
#include "kvo/policy/toml_writer.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "kvo/error.h"

namespace kvo::toml_writer {

namespace {

using Text = tl::expected<std::string, std::string>;

// An empty key fails here and is written quoted as "", because TOML has no empty bare key.
bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// U+0080 to U+009F (two bytes in UTF-8): controls that some terminals obey
// as they do ESC.
bool is_c1_control(std::string_view text, size_t i) {
    // The size check comes first, so a lone 0xC2 at the very end is copied as it is and nothing
    // past the end is read.
    if (i + 1 >= text.size() || text[i] != '\xC2') return false;
    const auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9F;
}

Text key_text(const std::string& key) {
    if (is_bare_key(key)) return key;
    return quote(key);
}

// TOML integers are signed 64-bit, so any value from 2^63 (9223372036854775808) up is refused
// rather than written as a number that a reader could not load back.
Text integer_text(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return tl::unexpected(fmt::format("integer {} is beyond TOML's signed 64-bit range", n));
    return std::to_string(n);
}

// Declared ahead because arrays and tables render their items through it, by way of join and
// key_value.
Text inline_value(const Value& value);

// Joins rendered items with ", ", stopping at the first failure.
template <class Items, class Render>
Text join(const Items& items, Render render) {
    std::string out;
    for (const auto& item : items) {
        // On a failure, the error is returned and whatever `out` holds so far is dropped.
        Text one = render(item);
        if (!one) return one;
        if (!out.empty()) out += ", ";
        out += *one;
    }
    return out;
}

Text key_value(const std::pair<std::string, Value>& entry) {
    Text key = key_text(entry.first);
    if (!key) return key;
    Text value = inline_value(entry.second);
    if (!value) return value;
    return *key + " = " + *value;
}

Text inline_value(const Value& value) {
    struct Visitor {
        Text operator()(const std::string& s) const { return quote(s); }
        Text operator()(std::uint64_t n) const { return integer_text(n); }
        Text operator()(bool b) const { return std::string(b ? "true" : "false"); }
        Text operator()(const Array& a) const {
            return join(a, inline_value).map([](std::string items) { return "[" + items + "]"; });
        }
        Text operator()(const Table& t) const {
            // Without this case, join would return "" for an empty table and the result would be
            // "{  }".
            if (t.empty()) return std::string("{}");
            return join(t, key_value).map([](std::string items) { return "{ " + items + " }"; });
        }
    };
    return std::visit(Visitor{}, value.data());
}

Text line(const std::pair<std::string, Value>& entry) {
    return key_value(entry).map([](std::string text) { return text + "\n"; });
}

Text lines(const Table& entries) {
    std::string out;
    for (const auto& entry : entries) {
        Text one = line(entry);
        if (!one) return one;
        out += *one;
    }
    return out;
}

Text section(const std::string& name, const Table& entries) {
    Text header = key_text(name);
    if (!header) return header;
    Text body = lines(entries);
    if (!body) return body;
    // Entries inside the section are written one per line; any table among them is written inline.
    return "[" + *header + "]\n" + *body;
}

}  // namespace

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else if (is_c1_control(text, i)) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[++i]));
                } else {
                    out += text[i];
                }
        }
    }
    return out;
}

Text quote(std::string_view text) {
    // Invalid bytes cannot be replaced: two different policies would then
    // share one text and one digest.
    if (lossy_utf8(text) != text) return tl::unexpected(std::string("text is not valid UTF-8"));
    return "\"" + escape(text) + "\"";
}

Text write(const Table& document) {
    std::string out;
    // Tracks whether the previous top-level entry was a table.
    bool in_sections = false;
    for (const auto& entry : document) {
        const auto* table = std::get_if<Table>(&entry.second.data());
        // In TOML, a plain key written after a section header belongs to that section, so allowing
        // it here would change what the text means.
        if (table == nullptr && in_sections)
            return tl::unexpected(
                fmt::format("key '{}' follows a table, which would change the key order", lossy_utf8(entry.first)));
        Text part = table != nullptr ? section(entry.first, *table) : line(entry);
        if (!part) return part;
        // Puts a blank line before each section, except when the section is the first thing
        // written.
        if (table != nullptr && !out.empty()) out += "\n";
        out += *part;
        in_sections = table != nullptr;
    }
    return out;
}

}  // namespace kvo::toml_writer
