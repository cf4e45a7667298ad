/*
 * Builds the `tarn report` output from the project's receipt log. summarize counts the records and
 * sorts each denial by its verdict into deduplicated host, path or by-design lists, or an unnamed
 * count. It then keeps the latest records, up to the limit, as sanitized rows. report adds a TOML
 * stanza when --suggest is given, then emits JSON or prose. shorten_command caps a command line at
 * 60 characters, counted as UTF-8 characters rather than bytes.
 */
#include "cmd/report.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "cmd/handlers.h"
#include "config/edit.h"
#include "exec/receipt.h"
#include "base/util.h"

namespace tarn::cmd {

namespace {

using receipt::DenialKind;
using receipt::Record;

// The six ASCII white space characters that collapse_space treats as separators.
constexpr std::string_view kSpace = " \t\n\v\f\r";

constexpr const char* kSuggestionHeader =
    "# Inferred from what your commands printed when they were refused — tarn has\n"
    "# no egress log at the kernel tiers, so this is a lead, not a record. A\n"
    "# package chooses what it prints and can put entries here it was never\n"
    "# denied. Review every line; nothing is applied until you paste it into\n"
    "# tarn.toml yourself.\n";

struct RecentEntry {
    std::string ts;
    std::string phase;
    std::string tier;
    std::string command;
    // Absent when the command was killed; status_text shows that as "kill".
    std::optional<std::int32_t> exit_code;
    std::uint64_t denials = 0;
};

struct ReportOutput {
    std::string receipt;
    std::uint64_t total_commands = 0;
    std::vector<RecentEntry> recent{};
    std::vector<std::string> blocked_hosts{};
    std::vector<std::string> blocked_paths{};
    std::vector<std::string> blocked_by_design{};
    // Only counted, since these denials carry no target worth listing.
    std::uint64_t blocked_unnamed = 0;
    std::optional<std::string> suggestion{};
};

void to_json(nlohmann::ordered_json& j, const RecentEntry& e) {
    j = {{"ts", e.ts},
         {"phase", e.phase},
         {"tier", e.tier},
         {"command", e.command},
         {"exit_code", e.exit_code ? nlohmann::ordered_json(*e.exit_code) : nlohmann::ordered_json(nullptr)},
         {"denials", e.denials}};
}

void to_json(nlohmann::ordered_json& j, const ReportOutput& o) {
    j = {{"receipt", o.receipt},
         {"total_commands", o.total_commands},
         {"recent", o.recent},
         {"blocked_hosts", o.blocked_hosts},
         {"blocked_paths", o.blocked_paths},
         {"blocked_by_design", o.blocked_by_design},
         {"blocked_unnamed", o.blocked_unnamed}};
    // The key is present only under --suggest.
    if (o.suggestion) j["suggestion"] = *o.suggestion;
}

// A UTF-8 continuation byte has the form 10xxxxxx. Skipping these bytes counts each character
// once, at its first byte.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset of character `n` (counted from 0); npos when there are no more than n.
size_t char_offset(std::string_view text, size_t n) {
    // n is counted down once per character start. For "héllo" with n 2: 'h' takes n to 1, the two
    // bytes of 'é' count once and take it to 0, and 'l' at byte 3 is returned.
    for (size_t at = 0; at < text.size(); ++at)
        if (!is_continuation(text[at]) && n-- == 0) return at;
    return std::string_view::npos;
}

std::string_view program_name(std::string_view word) {
    // Only absolute paths are cut to their last part: "/usr/bin/python3" becomes "python3", while
    // "bin/x" stays as it is.
    return word.starts_with('/') ? word.substr(word.rfind('/') + 1) : word;
}

std::string collapse_space(std::string_view word) {
    std::string out;
    // Each pass copies one run of non-space characters and resumes the search at its end. " a\tb
    // c " becomes "a b c"; a word of only spaces becomes "".
    for (size_t start = word.find_first_not_of(kSpace); start != std::string_view::npos;
         start = word.find_first_not_of(kSpace, start)) {
        const size_t end = std::min(word.find_first_of(kSpace, start), word.size());
        if (!out.empty()) out += ' ';
        out += word.substr(start, end - start);
        start = end;
    }
    return out;
}

void add_once(std::vector<std::string>& list, const std::string& target) {
    // Keeps the first occurrence and its position, so lists stay in the order targets were first
    // seen.
    if (std::find(list.begin(), list.end(), target) == list.end()) list.push_back(target);
}

// The log comes from a file: its texts are made safe to print once, here.
RecentEntry recent_entry(const Record& r) {
    return {util::sanitize(r.ts), util::sanitize(r.phase), util::sanitize(r.tier), shorten_command(r.argv),
            r.exit_code, r.denials.size()};
}

ReportOutput summarize(std::string receipt, const std::vector<Record>& records, std::uint64_t limit) {
    // total_commands counts every record, not just the ones shown under recent.
    ReportOutput o{std::move(receipt), records.size()};
    for (const auto& record : records)
        for (const auto& denial : record.denials) {
            const auto target = util::sanitize(denial.target);
            switch (denial.verdict.kind) {
                case receipt::Verdict::Kind::Suggestable:
                    // Suggestable denials are split by kind: network targets become hosts, and all
                    // others become paths.
                    add_once(denial.kind == DenialKind::Network ? o.blocked_hosts : o.blocked_paths, target);
                    break;
                case receipt::Verdict::Kind::ByDesign: add_once(o.blocked_by_design, target); break;
                case receipt::Verdict::Kind::Unnamed: ++o.blocked_unnamed; break;
            }
        }
    // Walks back from the end of the log, so the last records come first. A limit of 0 shows none.
    for (auto it = records.rbegin(); it != records.rend() && o.recent.size() < limit; ++it)
        o.recent.push_back(recent_entry(*it));
    return o;
}

std::string stanza_entries(const std::vector<std::string>& entries) {
    std::string text;
    // Each entry is passed through toml_string, then quoted and followed by a comma, one per line
    // inside the array.
    for (const auto& entry : entries) text += "  \"" + toml_string(entry) + "\",\n";
    return text;
}

std::string suggestion(const std::vector<std::string>& hosts, const std::vector<std::string>& paths) {
    if (hosts.empty() && paths.empty()) return "# nothing was blocked that tarn would suggest allowing\n";
    std::string text = kSuggestionHeader;
    // Hosts go under [run] net and paths under [run.fs] read. A stanza is written only for a list
    // that has entries.
    if (!hosts.empty()) text += "\n[run]\nnet = [\n" + stanza_entries(hosts) + "]\n";
    if (!paths.empty()) text += "\n[run.fs]\nread = [\n" + stanza_entries(paths) + "]\n";
    return text;
}

std::string status_text(const std::optional<std::int32_t>& exit_code) {
    if (!exit_code) return "kill";
    if (*exit_code == 0) return "ok  ";
    // "ok  " is padded to the width of "kill"; a code is right-aligned in two places, so 1 gives
    // "exit 1" and 127 gives "exit127".
    return fmt::format("exit{:>2}", *exit_code);
}

std::string joined(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, ", ")); }

void render_report(const ReportOutput& o, std::ostream& out) {
    out << "receipt  " << o.receipt << "\ncommands " << o.total_commands << '\n';
    // The blank line separates the header from the recent rows only when there are rows.
    if (!o.recent.empty()) out << '\n';
    for (const auto& e : o.recent) {
        out << fmt::format("{}  {}  {:<9} {}", e.ts, status_text(e.exit_code), e.phase, e.command);
        if (e.denials > 0) out << "  " << e.denials << " blocked";
        out << '\n';
    }
    if (!o.blocked_hosts.empty()) out << "\nblocked hosts:  " << joined(o.blocked_hosts) << '\n';
    if (!o.blocked_paths.empty()) out << "blocked paths:  " << joined(o.blocked_paths) << '\n';
    if (!o.blocked_by_design.empty())
        out << "blocked by design (not suggestable):  " << joined(o.blocked_by_design) << '\n';
    if (o.blocked_unnamed > 0)
        out << "blocked connections whose host the error did not name:  " << o.blocked_unnamed << '\n';
    // Without --suggest, the hint is shown only when something suggestable was blocked.
    if (o.suggestion) out << '\n' << *o.suggestion << '\n';
    else if (!o.blocked_hosts.empty() || !o.blocked_paths.empty())
        out << "\nrun `tarn report --suggest` for a policy stanza covering these\n";
}

}  // namespace

std::string shorten_command(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& word : argv) {
        // Comparing addresses, not text, finds the first word, so a repeated word still gets its
        // space. An empty argv gives "".
        if (&word != &argv.front()) line += ' ';
        line += collapse_space(program_name(word));
    }
    line = util::sanitize(line);
    // The cut is made on the sanitized text, so the limit holds for what is actually printed. A
    // line of exactly 60 characters has no character 60 and is kept whole.
    if (char_offset(line, 60) == std::string::npos) return line;
    // Longer lines keep 59 characters plus the ellipsis, which is 60 characters in all. A
    // 75-character line therefore loses its last 16.
    return line.substr(0, char_offset(line, 59)) + "…";
}

Result<int> report(const Ctx& ctx, const ReportArgs& args) {
    auto project = ctx.project_unchecked();
    if (!project) return fail(project.error());
    ctx.warn_if_untrusted(*project);
    // The log is read from the project's state directory; reading it writes nothing.
    const receipt::Receipts receipts(project->state_dir);
    auto output = summarize(kvo::display_path(receipts.path), receipts.read(), args.limit);
    // The stanza is built from the deduplicated lists, so each host or path appears once.
    if (args.suggest) output.suggestion = suggestion(output.blocked_hosts, output.blocked_paths);
    if (auto shown = ctx.emit(output, render_report); !shown) return fail(shown.error());
    return 0;
}

}  // namespace tarn::cmd
