// What a run shows on the terminal: its bounded output, the plan's notes and
// the refusals read back from what the command printed.
#include <ostream>

#include <fmt/format.h>

#include "exec/cut_edges.h"
#include "cli/entry.h"
#include "exec/exec.h"
#include "kvo/error.h"
#include "kvo/driver/run_driver.h"
#include "base/util.h"

namespace tarn::exec {

namespace {

// Where the phase's ceiling is set; the provision phase's are fixed.
std::string raise_hint(Phase phase, std::string_view key) {
    if (phase == Phase::Provision) return "";
    return fmt::format(" Raise [{}.resources] {} in tarn.toml if it needs more.",
                       phase == Phase::Install ? "install" : "run", key);
}

using receipt::Denial;
using receipt::DenialKind;
using receipt::Verdict;

constexpr std::size_t kHalf = kOutputKeep / 2;
// The display cuts within what the driver kept, never inside what it dropped.
static_assert(kvo::kCapturedEdgeBytes >= kHalf);

void write_text(std::ostream& stream, const std::string& text) {
    if (text.empty()) return;
    stream << text;
    if (text.back() != '\n') stream << '\n';
    stream.flush();
    stream.clear();  // a closed terminal is not the command's failure
}

std::string subject(const Denial& denial) {
    if (denial.kind == DenialKind::Filesystem) return "access to " + denial.target;
    if (denial.target == receipt::kUnnamedHost) return "a network connection";
    return "network access to " + denial.target;
}

std::string remedy(const Denial& denial) {
    if (denial.kind == DenialKind::Filesystem)
        return fmt::format("add \"{}\" to [run.fs] read in tarn.toml", denial.target);
    return "tarn allow " + denial.target;
}

std::string advice(const Denial& denial) {
    switch (denial.verdict.kind) {
        case Verdict::Kind::Suggestable: return "    allow it with: " + remedy(denial);
        case Verdict::Kind::Unnamed:
            return "    " + wrap("the error did not name the host. Check the traceback, then allow it with `tarn "
                                 "allow <host>`.",
                                 74, 4);
        case Verdict::Kind::ByDesign: break;
    }
    return "    " + wrap(denial.verdict.reason, 74, 4);
}

}  // namespace

BoundedText bounded(std::string_view kept, std::uint64_t dropped, const std::vector<std::string>& brokered) {
    // Two ends with bytes dropped between them are never shown as one text.
    if (dropped == 0 && kept.size() <= kOutputKeep) return {kvo::lossy_utf8(kept), 0};
    // The driver keeps at least kHalf bytes at each end, so these are the
    // stream's own first and last bytes, and the seam where it dropped the
    // middle lies between them or at these cuts, whose edges lose any piece
    // of a brokered value.
    const auto head = drop_fragment_before_cut(kept.substr(0, kHalf), brokered);
    const auto tail = drop_fragment_after_cut(kept.substr(kept.size() - kHalf), brokered);
    const std::uint64_t omitted = kept.size() + dropped - head.size() - tail.size();
    return {fmt::format("{}\n… tarn omitted {} bytes of output …\n{}", kvo::lossy_utf8(head), omitted,
                        kvo::lossy_utf8(tail)),
            omitted};
}

void emit_output(const Execution& execution, std::ostream& out, std::ostream& err) {
    write_text(out, execution.stdout_text);
    write_text(err, execution.stderr_text);
}

void print_notes(const std::vector<Note>& notes, std::ostream& err) {
    for (const auto& note : notes)
        err << (note.warning ? "warning" : "note") << ": " << wrap(note.text, 76, 9) << '\n';
}

std::vector<std::string> limit_warnings(const Plan& plan, const kvo::LimitsHit& hit) {
    const kvo::Profile& p = plan.policy.profile;
    std::vector<std::string> out;
    if (hit.memory && p.mem_bytes)
        out.push_back(fmt::format("the box hit its memory limit (mem = {}) and the kernel killed a process in it.{}",
                                  util::human_bytes(*p.mem_bytes), raise_hint(plan.phase, "mem")));
    if (hit.procs && p.max_procs)
        out.push_back(fmt::format("the box hit its process limit (procs = {}): a fork in it failed.{}", *p.max_procs,
                                  raise_hint(plan.phase, "procs")));
    return out;
}

void print_denials(const Execution& execution, std::ostream& err) {
    for (const auto& text : execution.limit_warnings) err << "warning: " << wrap(text, 74, 9) << '\n';
    const auto& denials = execution.record.denials;
    if (denials.empty()) return;
    err << fmt::format("\ntarn read {} refusal(s) from what this command printed:\n", denials.size());
    for (const auto& denial : denials) err << "  • " << subject(denial) << '\n' << advice(denial) << '\n';
    err << "  "
        << wrap("A program chooses what it prints, so check each one is a destination you expect before allowing "
                "it. `tarn report --suggest` turns everything recorded so far into a policy stanza.",
                74, 2)
        << '\n';
}

void print_quarantined(const Execution& execution, std::ostream& err) {
    for (const auto& [from, to] : execution.quarantined)
        err << "warning: "
            << wrap(fmt::format("a git repository appeared at {} during the run. Git runs a repository's hooks and "
                                "config on the host, so tarn moved it to {}; if you made it yourself, move it back "
                                "outside tarn.",
                                util::sanitize(kvo::display_path(from)), util::sanitize(kvo::display_path(to))),
                    74, 9)
            << '\n';
}

}  // namespace tarn::exec
