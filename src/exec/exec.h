// Running a command under a phase plan: secrets brokered on the host, the
// run driver called, a receipt appended; and what the commands print about
// it (output, plan notes, the refusals the run provoked).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kvo/policy/git_dirs.h"
#include "kvo/secrets/broker.h"
#include "policy/policy.h"
#include "project/project.h"
#include "exec/receipt.h"

namespace tarn::exec {

// Bytes of one captured stream kept whole; above that its two ends.
inline constexpr std::size_t kOutputKeep = 1048576;

struct Execution {
    receipt::Record record;  // the receipt that was appended
    // Bounded output of a captured run; empty for a streaming run.
    std::string stdout_text;
    std::string stderr_text;
    // Captured: the status, 124 at the deadline, 1 for another signal.
    // Streaming: the session's code, 130 when a signal ended it.
    std::int32_t exit_code = 0;
    bool timed_out = false;
    // Each .git that appeared in the workspace during the run, moved aside.
    std::vector<kvo::git_dirs::Quarantined> quarantined;
    // The box ceilings the run ran into, in words (`limit_warnings`).
    std::vector<std::string> limit_warnings;
};

// What the host finds once a command has ended, kept in its receipt.
using AfterRun = std::function<std::vector<HookChange>()>;

// Output collected and shown afterwards; `label` shows the progress spinner.
Result<Execution> run_captured(const Project& project, const Plan& plan, const std::vector<std::string>& argv,
                               const std::optional<std::string>& label, const AfterRun& after = {});
// The command owns the terminal; with `tee` the tool's standard error is
// captured for the receipt while still shown live.
Result<Execution> run_streaming(const Project& project, const Plan& plan, const std::vector<std::string>& argv,
                                bool tee);

// The plan's secrets resolved on the host; nothing when it declares none.
// The result must outlive the run: dropping it deletes any secret file.
kvo::KvoResult<std::optional<kvo::secrets_broker::Brokered>> broker(const Project& project, const Plan& plan);
// The audit line of each grant, in grant order.
std::vector<std::string> grant_summaries(const std::optional<kvo::secrets_broker::Brokered>& brokered);

receipt::Receipts receipts(const stdfs::path& state_dir);

// One captured stream as display text, and how many of its bytes the text
// leaves out.
struct BoundedText {
    std::string text;
    std::uint64_t omitted = 0;
};

// A captured stream as display text: whole up to kOutputKeep bytes, else both
// halves around an omission line, without a piece of a brokered value at the
// cuts. `kept` and `dropped` are the run driver's: the stream's two ends and
// the count of bytes it dropped between them.
BoundedText bounded(std::string_view kept, std::uint64_t dropped, const std::vector<std::string>& brokered);

// A run driver failure as the tool reports it; `egress` is the allowlist.
TarnError explain_engine_error(const kvo::KvoError& error, const std::vector<std::string>& egress);

// What a run that ran into its box's memory or process ceiling is told:
// which ceiling, its value, and where to raise it.
std::vector<std::string> limit_warnings(const Plan& plan, const kvo::LimitsHit& hit);

void emit_output(const Execution& execution, std::ostream& out, std::ostream& err);
void print_notes(const std::vector<Note>& notes, std::ostream& err);
// The ceilings the run ran into, then the refusals read from its output.
void print_denials(const Execution& execution, std::ostream& err);
void print_quarantined(const Execution& execution, std::ostream& err);

// {state}/venv/bin/{name} when it is a regular file; never a path with "/".
std::optional<std::string> venv_program(const Project& project, std::string_view name);
Status require_venv(const Project& project);

}  // namespace tarn::exec
