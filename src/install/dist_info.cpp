/*
 * Turns the text a distribution leaves in its .dist-info directory into plain values: a "name
 * version" label from the directory name, the file paths in RECORD and the script names in
 * entry_points.txt. Two local helpers do the shared parsing: lines_of splits text at '\n', and
 * first_field takes the first CSV column. Each reader accepts any text and gives empty or absent
 * results instead of failing.
 */
#include "install/dist_info.h"

#include "base/trim.h"

namespace tarn::install {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // On a last line with no newline, find returns npos and min clamps it to the size, so the
        // rest becomes one line and the text ends; a trailing '\n' adds no empty line.
        const auto end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

// The first field of a CSV row: up to the first comma, or quoted with "" for a quote.
std::string first_field(std::string_view row) {
    if (!row.starts_with('"')) return std::string(row.substr(0, row.find(',')));
    std::string field;
    for (std::size_t at = 1; at < row.size(); ++at) {
        if (row[at] != '"') field += row[at];
        else if (at + 1 < row.size() && row[at + 1] == '"') field += row[++at];
        else break;
    }
    return field;
}

}  // namespace

std::optional<std::string> dist_label(std::string_view dir_name) {
    constexpr std::string_view kSuffix = ".dist-info";
    if (!dir_name.ends_with(kSuffix)) return std::nullopt;
    const auto stem = dir_name.substr(0, dir_name.size() - kSuffix.size());
    const auto dash = stem.find('-');
    // Rejects a stem with no dash, an empty name ("-1.0") or an empty version ("foo-"); only the
    // first dash splits, so "foo-1.0-x" gives "foo 1.0-x".
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == stem.size()) return std::nullopt;
    return std::string(stem.substr(0, dash)) + " " + std::string(stem.substr(dash + 1));
}

std::string_view dist_name(std::string_view label) { return label.substr(0, label.find(' ')); }

std::vector<std::string> record_paths(std::string_view record) {
    std::vector<std::string> paths;
    for (const auto line : lines_of(record)) {
        auto path = first_field(trim(line));
        if (!path.empty()) paths.push_back(std::move(path));
    }
    return paths;
}

std::vector<std::string> script_names(std::string_view entry_points) {
    std::vector<std::string> names;
    bool scripts = false;
    for (const auto raw : lines_of(entry_points)) {
        const auto line = trim(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
        if (line.starts_with('[')) {
            // Every section header resets the flag, so keys are collected only inside one of the
            // two script sections.
            scripts = line == "[console_scripts]" || line == "[gui_scripts]";
            continue;
        }
        const auto eq = line.find('=');
        if (!scripts || eq == std::string_view::npos) continue;
        if (const auto name = trim(line.substr(0, eq)); !name.empty()) names.emplace_back(name);
    }
    return names;
}

}  // namespace tarn::install
