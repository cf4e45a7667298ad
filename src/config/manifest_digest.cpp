/*
 * Hashes parsed TOML values with SHA-256 over a canonical text instead of over the raw bytes.
 * canonical walks a node recursively: each scalar is tagged with its type, arrays keep their
 * order, tables are sorted by key, and strings are quoted with their escapes. manifest_digests
 * hashes the [build-system] and [tool.uv] subtrees separately. uv_toml_digest hashes a whole
 * document, or, when the text does not parse, its raw bytes under an "unparsed:" prefix.
 */
#include "config/manifest_digest.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "kvo/sha256.h"
#include "base/toml_parse.h"

namespace tarn {

namespace {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    return out + "\"";
}

// The shortest decimal that reads back as the same number; a whole number
// keeps a ".0" so that 1.0 and the integer 1 stay distinct.
std::string float_text(double value) {
    // fmt's default float format is the shortest text that reads back exactly, so 1.0 gives "1"
    // and gains ".0", while 2.5 and 1e+20 already hold other characters and stay as they are.
    std::string text = fmt::format("{}", value);
    if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
    return text;
}

template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string canonical(const toml::node& node);

std::string canonical_table(const toml::table& table) {
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    // The string_views point into the table's own keys, so they stay valid only while the table
    // lives.
    for (const auto& [key, value] : table) entries.emplace_back(key.str(), &value);
    // Keys are sorted by byte order, so the order of keys in the file never changes the text.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "Table({";
    for (size_t i = 0; i < entries.size(); ++i)
        out += (i ? ", " : "") + quoted(entries[i].first) + ": " + canonical(*entries[i].second);
    return out + "})";
}

// The type tags keep String("1") and Integer(1) apart, so changing a value's type changes the
// digest.
std::string canonical(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "String(" + quoted(**node.as_string()) + ")";
        case toml::node_type::integer: return fmt::format("Integer({})", **node.as_integer());
        case toml::node_type::floating_point: return "Float(" + float_text(**node.as_floating_point()) + ")";
        case toml::node_type::boolean: return **node.as_boolean() ? "Boolean(true)" : "Boolean(false)";
        case toml::node_type::array: {
            std::string out = "Array([";
            bool first = true;
            for (const auto& item : *node.as_array()) {
                out += (first ? "" : ", ") + canonical(item);
                first = false;
            }
            return out + "])";
        }
        case toml::node_type::table: return canonical_table(*node.as_table());
        // date, time and date_time share the one Datetime tag; their streamed text tells them
        // apart.
        case toml::node_type::date: return "Datetime(" + streamed(**node.as_date()) + ")";
        case toml::node_type::time: return "Datetime(" + streamed(**node.as_time()) + ")";
        case toml::node_type::date_time: return "Datetime(" + streamed(**node.as_date_time()) + ")";
        case toml::node_type::none: break;
    }
    return "None";
}

// A missing section gives nullopt, not the digest of an empty value, so "absent" and "empty table"
// stay distinct.
std::optional<std::string> digest_of(const toml::node* node) {
    if (node == nullptr) return std::nullopt;
    return kvo::sha256_hex(canonical(*node));
}

}  // namespace

ManifestDigests manifest_digests(std::string_view pyproject) {
    auto doc = parse_toml(pyproject);
    if (!doc) return {};
    const toml::node* uv = nullptr;
    // tool.uv is taken whatever its type; when tool is missing or is not a table, tool_uv has no
    // digest.
    if (const auto* tool = doc->get_as<toml::table>("tool")) uv = tool->get("uv");
    return {digest_of(doc->get("build-system")), digest_of(uv)};
}

std::string uv_toml_digest(std::string_view text) {
    auto doc = parse_toml(text);
    // The prefix marks a digest taken over raw bytes, so it can be told apart from a digest of
    // parsed values.
    if (!doc) return "unparsed:" + kvo::sha256_hex(text);
    return kvo::sha256_hex(canonical(*doc));
}

}  // namespace tarn
