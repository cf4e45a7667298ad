#include "config/edit.h"

#include <algorithm>

#include "kvo/policy/toml_writer.h"
#include "base/toml_parse.h"

namespace tarn {

namespace {

using Splice = RunNetEdit::Splice;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// toml++ counts lines and characters from 1, after any byte-order mark; the
// end of the text when the position lies beyond it.
size_t byte_offset(std::string_view text, const toml::source_position& at) {
    size_t offset = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    for (auto line = at.line; line > 1; --line) {
        offset = text.find('\n', offset);
        if (offset == std::string_view::npos) return text.size();
        ++offset;
    }
    for (auto column = at.column; column > 1 && offset < text.size(); --column) {
        ++offset;
        while (offset < text.size() && is_continuation(text[offset])) ++offset;
    }
    return offset;
}

size_t line_start(std::string_view text, toml::source_index line) { return byte_offset(text, {line, 1}); }

// A [run] table of its own at the end, separated by an empty line.
Splice new_table(std::string_view text, const std::string& eol) {
    std::string before;
    if (!text.empty()) before = text.ends_with('\n') ? eol : eol + eol;
    return {text.size(), text.size(), before + "[run]" + eol + "net = ", eol};
}

// The line right below the [run] header (which may end in a comment).
Splice below_header(std::string_view text, const toml::source_position& header, const std::string& eol) {
    const size_t at = line_start(text, header.line + 1);
    std::string before = "net = ";
    if (at == text.size() && !text.ends_with('\n')) before = eol + before;
    return {at, at, before, eol};
}

// A root-level line above the first `run.` key: the lines below it may
// already lie inside a table.
Splice above_dotted_key(std::string_view text, const toml::source_position& key, const std::string& eol) {
    const size_t at = line_start(text, key.line);
    return {at, at, "run.net = ", eol};
}

// The last entry of the inline table, between its braces.
Splice inside_braces(std::string_view text, size_t open, size_t end) {
    const size_t close = end - 1;
    const size_t last = text.find_last_not_of(" \t", close - 1);
    if (last == open) return {open + 1, close, " net = ", " "};
    return {last + 1, last + 1, ", net = ", ""};
}

// Whether `node`, or any table or array inside it, begins at `at`.
bool begins_at(const toml::node& node, const toml::source_position& at) {
    if (node.source().begin == at) return true;
    if (const auto* table = node.as_table())
        return std::any_of(table->begin(), table->end(), [&](const auto& entry) { return begins_at(entry.second, at); });
    if (const auto* array = node.as_array())
        return std::any_of(array->begin(), array->end(), [&](const toml::node& item) { return begins_at(item, at); });
    return false;
}

// A table brought into being only by sub-table headers such as [run.fs] or
// [run.fs.x]: the parser gives it the region of the header that implied
// it, which a table declared later, such as [run.fs] after [run.fs.x], may
// no longer share.
bool implied_by_header(const toml::table& table) {
    return std::any_of(table.begin(), table.end(),
                       [&](const auto& entry) { return begins_at(entry.second, table.source().begin); });
}

tl::expected<Splice, std::string> locate(const toml::table& root, std::string_view text, const std::string& eol) {
    const toml::node* run = root.get("run");
    if (run == nullptr) return new_table(text, eol);
    const toml::table* table = run->as_table();
    if (table == nullptr) return tl::unexpected(std::string("[run] exists but is not a table"));
    const auto& region = table->source();
    if (const toml::node* net = table->get("net")) {
        // Only a value written in place can be replaced in place: a table
        // made by `net.x = ...` or [[run.net]] headers spans other text.
        const auto* list = net->as_array();
        if (!net->is_string() && (list == nullptr || list->is_array_of_tables()))
            return tl::unexpected(std::string("[run] net is neither a word nor a list of hosts"));
        return Splice{byte_offset(text, net->source().begin), byte_offset(text, net->source().end), "", ""};
    }
    const size_t begin = byte_offset(text, region.begin);
    if (table->is_inline()) return inside_braces(text, begin, byte_offset(text, region.end));
    if (begin >= text.size() || text[begin] != '[') return above_dotted_key(text, region.begin, eol);
    if (implied_by_header(*table)) return new_table(text, eol);
    return below_header(text, region.begin, eol);
}

}  // namespace

std::string toml_string(std::string_view text) { return kvo::toml_writer::escape(text); }

tl::expected<RunNetEdit, std::string> RunNetEdit::open(std::string text) {
    auto parsed = parse_toml(text);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    toml::table& root = *parsed;
    // New lines end the way the file's lines already do.
    const std::string eol = text.find("\r\n") == std::string::npos ? "\n" : "\r\n";
    auto splice = locate(root, text, eol);
    if (!splice) return tl::unexpected(std::move(splice.error()));
    RunNetEdit edit(std::move(text), std::move(*splice));
    const auto net = root["run"]["net"];
    if (const auto* word = net.as_string()) edit.unrestricted_ = **word == "host";
    if (const auto* list = net.as_array())
        for (const auto& item : *list)
            if (const auto* host = item.as_string()) edit.hosts_.push_back(**host);
    return edit;
}

std::string RunNetEdit::with_hosts(const std::vector<std::string>& hosts) const {
    std::string list = "[";
    for (const auto& host : hosts) list += (list.size() > 1 ? ", \"" : "\"") + toml_string(host) + "\"";
    list += "]";
    std::string text = text_;
    text.replace(splice_.begin, splice_.end - splice_.begin, splice_.before + list + splice_.after);
    return text;
}

}  // namespace tarn
