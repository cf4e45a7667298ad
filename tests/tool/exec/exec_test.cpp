/*
 * Tests the run path: cutting a long captured stream down to its two ends, printing notes,
 * refusals and resource-limit warnings, and running commands in the box either captured or with
 * standard error shown live. Captured and streaming runs use real plans from a managed project
 * fixture, and each run appends one line to the project's receipt log, which receipt_lines reads
 * back. StderrToFile and stderr_inode let a test point descriptor 2 at a file and check, by inode,
 * whether something else has taken it over or given it back.
 */
#include "exec/exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "exec/cut_edges.h"
#include "managed_project.h"
#include "exec/stderr_tee.h"
#include "tarn_binary.h"

namespace tarn {
namespace {

using receipt::Denial;
using receipt::DenialKind;
using receipt::Verdict;

using test::slurp;

// Splits the receipt log in the project's state directory into lines, so a test counts runs by the
// number of entries and inspects each record as raw JSON text.
std::vector<std::string> receipt_lines(const Project& project) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(project.state_dir / "receipt.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Points the process's standard error at a file for one test.
class StderrToFile {
public:
    // Duplicates descriptor 2 before dup2 replaces it, so the destructor has something to put
    // back; the file's own descriptor is closed once descriptor 2 refers to the same file.
    explicit StderrToFile(const stdfs::path& file) : saved_(::dup(STDERR_FILENO)) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Copies are removed because two of them would both restore and close the one saved
    // descriptor.
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    ~StderrToFile() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// Comparing two readings shows whether a redirection or a tee holds descriptor 2; the zeroed stat
// makes a failed fstat read as inode 0.
ino_t stderr_inode() {
    struct stat st {};
    ::fstat(STDERR_FILENO, &st);
    return st.st_ino;
}

// managed is declared before project because members are initialised in declaration order and
// project is opened from it.
class ExecTest : public ::testing::Test {
protected:
    Plan run_plan() const {
        auto planned = plan(project, Phase::Run, {});
        EXPECT_TRUE(planned) << planned.error().display();
        return *planned;
    }
    test::ManagedProject managed;
    Project project = managed.open();
};

TEST(Bounded, KeepsBothEndsOfLongOutput) {
    // An invalid byte becomes the UTF-8 replacement character, EF BF BD, even when nothing is cut.
    EXPECT_EQ(exec::bounded("short\xff", 0, {}).text, "short\xEF\xBF\xBD");
    // 512 KiB + 2 MiB + 512 KiB is 3 MiB, past what is kept whole, so the first and last 512 KiB
    // stay with a marker naming the 2097152 bytes between them.
    const std::string head(524288, 'h'), middle(2097152, 'm'), end(524288, 'e');
    const auto cut = exec::bounded(head + middle + end, 0, {});
    EXPECT_EQ(cut.text, head + "\n… tarn omitted 2097152 bytes of output …\n" + end);
    EXPECT_EQ(cut.omitted, 2097152u);
    const auto whole = exec::bounded(std::string(1048576, 'x'), 0, {});
    EXPECT_EQ(whole.text, std::string(1048576, 'x'));
    EXPECT_EQ(whole.omitted, 0u);
}

// The run driver hands over a long stream's two ends and the count it
// dropped between them: never shown as one text, even when the two ends
// together are no longer than what is kept whole.
TEST(Bounded, ShowsWhatTheDriverDroppedWithItsTrueSize) {
    const std::string head(524288, 'h'), end(524288, 'e');
    // The two ends together are exactly 1 MiB, yet a dropped count of 1 or of 1 GiB less 1 MiB
    // still puts the marker between them, with the count as given.
    for (const std::uint64_t dropped : {std::uint64_t{1}, std::uint64_t{1073741824 - 1048576}}) {
        const auto shown = exec::bounded(head + end, dropped, {});
        EXPECT_EQ(shown.text, head + "\n… tarn omitted " + std::to_string(dropped) + " bytes of output …\n" + end);
        EXPECT_EQ(shown.omitted, dropped);
    }
}

// A brokered value printed across a cut would leave pieces that no
// exact-match scrub recognises; the cuts take them along, also where the
// run driver dropped the middle of the stream.
TEST(Bounded, LeavesNoPieceOfABrokeredValueAtTheCuts) {
    const std::string secret = "S3CRET-VALUE-0123";
    // The first 512 KiB ends six bytes into the first copy of the secret ("S3CRET") and the last
    // 512 KiB starts with the final eleven bytes of the second, so each cut splits a copy.
    const std::string stream = std::string(524288 - 6, 'h') + secret + std::string(2097152, 'm') + secret +
                               std::string(524288 - 11, 'e');
    const std::string driver_ends = stream.substr(0, 524288) + stream.substr(stream.size() - 524288);
    // The omitted count is 3145745 − 1048576 = 2097169 bytes between the ends plus the 6 and 11
    // fragment bytes removed at the cuts, 2097186, whether bounded cuts the stream itself or gets
    // the driver's ends and count.
    const std::string expected = std::string(524288 - 6, 'h') + "\n… tarn omitted 2097186 bytes of output …\n" +
                                 std::string(524288 - 11, 'e');
    for (const auto& shown : {exec::bounded(stream, 0, {secret}),
                              exec::bounded(driver_ends, stream.size() - driver_ends.size(), {secret})}) {
        EXPECT_EQ(shown.text, expected);
        EXPECT_EQ(shown.omitted, 2097186u);
    }
    // After a cut, a leading piece that ends a brokered value is removed; before a cut, a trailing
    // piece that starts one is, trying each listed value; a complete value is not a fragment and
    // stays.
    EXPECT_EQ(exec::drop_fragment_after_cut("-VALUE-0123 rest", {secret}), " rest");
    EXPECT_EQ(exec::drop_fragment_before_cut("text S3CR", {"other", secret}), "text ");
    EXPECT_EQ(exec::drop_fragment_after_cut(secret + " whole", {secret}), secret + " whole");
}

TEST(PrintNotes, LabelsAndWrapsUnderTheText) {
    std::ostringstream err;
    // The true flag labels a note "warning: " and false "note: "; continuation lines are indented
    // nine spaces whatever the label.
    exec::print_notes({{"short", true},
                       {"a note long enough to need a second line because it keeps going on about the policy "
                        "of this run",
                        false}},
                      err);
    EXPECT_EQ(err.str(),
              "warning: short\n"
              "note: a note long enough to need a second line because it keeps going on about the\n"
              "         policy of this run\n");
}

TEST(PrintDenials, OneEntryPerDenialWithItsRemedy) {
    std::ostringstream none;
    exec::print_denials({}, none);
    EXPECT_EQ(none.str(), "");

    exec::Execution execution;
    // One denial of each verdict: a suggestable path gets a tarn.toml line, a suggestable host a
    // tarn allow command, the unnamed host general advice, and a by-design denial its own reason.
    execution.record.denials = {
        {DenialKind::Filesystem, "/data/in.csv", Verdict::suggestable(), ""},
        {DenialKind::Network, "pypi.org", Verdict::suggestable(), ""},
        {DenialKind::Network, std::string(receipt::kUnnamedHost), Verdict::unnamed(), ""},
        {DenialKind::Filesystem, "/home/u/.ssh/id_rsa", Verdict::by_design("this is a credential path."), ""},
    };
    std::ostringstream err;
    exec::print_denials(execution, err);
    EXPECT_EQ(err.str(),
              "\ntarn read 4 refusal(s) from what this command printed:\n"
              "  • access to /data/in.csv\n"
              "    allow it with: add \"/data/in.csv\" to [run.fs] read in tarn.toml\n"
              "  • network access to pypi.org\n"
              "    allow it with: tarn allow pypi.org\n"
              "  • a network connection\n"
              "    the error did not name the host. Check the traceback, then allow it with\n"
              "    `tarn allow <host>`.\n"
              "  • access to /home/u/.ssh/id_rsa\n"
              "    this is a credential path.\n"
              "  A program chooses what it prints, so check each one is a destination you\n"
              "  expect before allowing it. `tarn report --suggest` turns everything\n"
              "  recorded so far into a policy stanza.\n");
}

TEST(LimitWarnings, NameTheCeilingItsValueAndWhereToRaiseIt) {
    Plan plan;
    // 67108864 bytes is 64 MiB, shown in the memory warning as "64.0 MiB".
    plan.policy.profile.mem_bytes = 67108864;
    plan.policy.profile.max_procs = 16;
    const struct {
        Phase phase;
        const char* raise;
    } cases[] = {{Phase::Run, " Raise [run.resources] procs in tarn.toml if it needs more."},
                 {Phase::Install, " Raise [install.resources] procs in tarn.toml if it needs more."},
                 {Phase::Provision, ""}};
    // The process-limit warning names the resources table of the plan's phase; Provision has none
    // to raise, so its sentence ends at the failed fork.
    for (const auto& c : cases) {
        plan.phase = c.phase;
        EXPECT_EQ(exec::limit_warnings(plan, {.memory = false, .procs = true}),
                  std::vector<std::string>{std::string("the box hit its process limit (procs = 16): a fork in it "
                                                       "failed.") + c.raise});
    }
    plan.phase = Phase::Run;
    EXPECT_TRUE(exec::limit_warnings(plan, {}).empty());
    exec::Execution execution;
    execution.limit_warnings = exec::limit_warnings(plan, {.memory = true, .procs = false});
    std::ostringstream err;
    // print_denials also prints limit warnings, labelled and wrapped like notes, without the
    // refusal header when there are no denials.
    exec::print_denials(execution, err);
    EXPECT_EQ(err.str(),
              "warning: the box hit its memory limit (mem = 64.0 MiB) and the kernel killed a\n"
              "         process in it. Raise [run.resources] mem in tarn.toml if it needs more.\n");
}

TEST(ExplainEngineError, OnlyTheUnresolvableAllowlistIsTranslated) {
    // Only this metadata message about the egress allowlist becomes a refusal listing the allowed
    // hosts; any other engine error is wrapped as a sandbox error with its text unchanged.
    const auto translated = exec::explain_engine_error(
        kvo::KvoError::metadata("proxy: net.egress resolved to no reachable address"), {"a.example", "b.example"});
    const auto* refused = translated.as<TarnError::Refused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->what, "none of the allowed hosts could be resolved, so tarn refused to run");
    EXPECT_NE(refused->why.find("none of [a.example, b.example] resolves from here"), std::string::npos);

    const auto passed = exec::explain_engine_error(kvo::KvoError::metadata("other failure"), {});
    ASSERT_NE(passed.as<TarnError::Sandbox>(), nullptr);
    EXPECT_EQ(passed.as<TarnError::Sandbox>()->error.display(), kvo::KvoError::metadata("other failure").display());
}

TEST_F(ExecTest, ProgramsAreLookedUpOnlyInsideTheEnvironment) {
    // A bare name maps into the environment's bin directory; a name with a slash, ".", or pytest
    // in this fixture gives nullopt.
    EXPECT_EQ(exec::venv_program(project, "python"), (project.venv_dir() / "bin" / "python").string());
    EXPECT_EQ(exec::venv_program(project, "bin/python"), std::nullopt);
    EXPECT_EQ(exec::venv_program(project, "pytest"), std::nullopt);
    EXPECT_EQ(exec::venv_program(project, "."), std::nullopt);
    EXPECT_TRUE(exec::require_venv(project));

    // Removing pyvenv.cfg is enough for require_venv to treat the environment as absent and refuse
    // with a hint to sync.
    stdfs::remove(project.venv_dir() / "pyvenv.cfg");
    auto missing = exec::require_venv(project);
    ASSERT_FALSE(missing);
    const auto* refused = missing.error().as<TarnError::Refused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->what, "this project has no environment yet");
    EXPECT_EQ(refused->why, "nothing is installed at " + project.venv_dir().string());
    EXPECT_EQ(refused->hint, "run `tarn sync` to create it");
}

TEST_F(ExecTest, CapturedRunKeepsOutputStatusAndReceipt) {
    const auto plan = run_plan();
    auto done = exec::run_captured(project, plan, {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, std::nullopt);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->stdout_text, "out\n");
    EXPECT_EQ(done->stderr_text, "err\n");
    EXPECT_EQ(done->exit_code, 3);
    EXPECT_FALSE(done->timed_out);
    // The tail joins both streams and drops the final newline, so "out\n" and "err\n" become
    // "out\nerr".
    EXPECT_EQ(done->record.output_tail, "out\nerr");
    EXPECT_TRUE(done->record.cpu_ms.has_value());
    EXPECT_EQ(done->record.output_dropped_bytes, 0u);
    EXPECT_EQ(receipt_lines(project).size(), 1u);
    // With nothing dropped, the receipt line leaves the output_dropped_bytes member out.
    EXPECT_EQ(receipt_lines(project)[0].find("output_dropped_bytes"), std::string::npos);

    std::ostringstream out, err;
    exec::emit_output(*done, out, err);
    EXPECT_EQ(out.str(), "out\n");
    EXPECT_EQ(err.str(), "err\n");
}

// Through the real driver: a brokered value printed across the seam where
// it dropped the middle leaves no piece on screen, and the receipt says how
// much output was left out.
TEST_F(ExecTest, CapturedRunShowsTheEndsOfLongOutputAndRecordsTheDrop) {
    const std::string secret = "S3CRET-VALUE-0123";
    // The token is set in the managed state's environment and granted into the box as TOKEN, so
    // the script prints it with $TOKEN.
    managed.state.env.set("KVO_SECRET_TOKEN", secret);
    auto plan = run_plan();
    plan.policy.profile.secret_grants = {{"TOKEN", std::nullopt, std::nullopt, std::nullopt}};
    // The same layout as the Bounded test, 524282 h's, the 17-byte secret, 2 MiB of m's, the
    // secret again, 524277 e's, so each 512 KiB end the driver keeps splits a copy.
    const std::string script =
        "head -c 524282 /dev/zero | tr '\\0' h; printf %s \"$TOKEN\"; head -c 2097152 /dev/zero | tr '\\0' m; "
        "printf %s \"$TOKEN\"; head -c 524277 /dev/zero | tr '\\0' e; exit 1";
    auto done = exec::run_captured(project, plan, {"/bin/sh", "-c", script}, std::nullopt);
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(done->stdout_text == std::string(524282, 'h') + "\n… tarn omitted 2097186 bytes of output …\n" +
                                         std::string(524277, 'e'));
    EXPECT_EQ(done->record.output_dropped_bytes, 2097186u);
    const auto lines = receipt_lines(project);
    ASSERT_EQ(lines.size(), 1u);
    // The receipt records the same 2097186 bytes as the last member of its line.
    EXPECT_TRUE(lines[0].ends_with(R"("output_dropped_bytes":2097186})")) << lines[0];
}

TEST_F(ExecTest, CapturedRunEndedByDeadlineOrSignal) {
    auto plan = run_plan();
    // A one-second wall limit against a 30-second sleep forces the deadline: exit code 124, and
    // both outcome and receipt mark the timeout.
    plan.policy.profile.wall_secs = 1;
    auto late = exec::run_captured(project, plan, {"/bin/sleep", "30"}, std::nullopt);
    ASSERT_TRUE(late) << late.error().display();
    EXPECT_EQ(late->exit_code, 124);
    EXPECT_TRUE(late->timed_out);
    EXPECT_TRUE(late->record.timed_out);

    // A shell that kills itself with SIGKILL has no exit status: the outcome reports 1 while the
    // receipt leaves exit_code empty; the two runs give two receipt lines.
    auto killed = exec::run_captured(project, run_plan(), {"/bin/sh", "-c", "kill -KILL $$"}, std::nullopt);
    ASSERT_TRUE(killed) << killed.error().display();
    EXPECT_EQ(killed->exit_code, 1);
    EXPECT_FALSE(killed->record.exit_code.has_value());
    EXPECT_EQ(receipt_lines(project).size(), 2u);
}

// Where this host's cgroups hold the box, a memory kill is reported as the
// memory limit, in the outcome and in the receipt, not as a bare signal.
TEST_F(ExecTest, CapturedRunReportsTheMemoryLimitItHit) {
    auto plan = run_plan();
    // Skipped, with the plan's reason, where memory limits are not held on this host.
    if (!plan.policy.limits.memory) GTEST_SKIP() << "memory is not held here: " << plan.policy.limits.memory_detail;
    plan.policy.profile.mem_bytes = 67108864;
    const struct {
        const char* mib;
        bool hit;
    } cases[] = {{"8", false}, {"256", true}};
    // Under a 64 MiB limit, allocating 8 MiB exits 0 with no warning, while 256 MiB is killed:
    // exit code 1, one limit warning and "mem" in limits_hit.
    for (const auto& c : cases) {
        const std::string script = std::string("x = b'x' * (") + c.mib + " << 20)";
        auto done = exec::run_captured(project, plan, {"/usr/bin/python3", "-c", script}, std::nullopt);
        ASSERT_TRUE(done) << done.error().display();
        EXPECT_EQ(done->exit_code, c.hit ? 1 : 0) << c.mib;
        EXPECT_EQ(done->limit_warnings.size(), c.hit ? 1u : 0u) << c.mib;
        EXPECT_EQ(done->record.limits_hit, c.hit ? std::vector<std::string>{"mem"} : std::vector<std::string>{});
    }
    // The same through the terminal's path.
    auto session = exec::run_streaming(project, plan, {"/usr/bin/python3", "-c", "x = b'x' * (256 << 20)"}, false);
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(session->limit_warnings.size(), 1u);
    EXPECT_EQ(session->record.limits_hit, std::vector<std::string>{"mem"});
}

TEST_F(ExecTest, StreamingRunShowsStderrLiveAndRecordsIt) {
    test::TmpDir dir("/var/tmp");
    const auto shown = dir.path() / "stderr";
    const auto plan = run_plan();
    // Starts as a failure so the result can live outside the redirect's scope and be assigned
    // inside it.
    Result<exec::Execution> done = fail(TarnError::other("not run"));
    ino_t during_owner = 0;
    {
        StderrToFile redirect(shown);
        during_owner = stderr_inode();
        done = exec::run_streaming(project, plan, {"/bin/sh", "-c", "echo visible >&2; exit 4"}, true);
        // The tool's own standard error is back before anything is printed.
        EXPECT_EQ(stderr_inode(), during_owner);
    }
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->exit_code, 4);
    // Standard error went to the redirect file rather than into stdout_text, and the receipt still
    // keeps its tail and exit status.
    EXPECT_EQ(done->stdout_text, "");
    EXPECT_EQ(slurp(shown), "visible\n");
    EXPECT_EQ(done->record.output_tail, "visible");
    EXPECT_EQ(done->record.exit_code, 4);
}

TEST(StderrTee, ShowsEverythingAndKeepsTheLast256KiB) {
    test::TmpDir dir("/var/tmp");
    const auto shown = dir.path() / "stderr";
    std::string captured;
    const std::string chunk(4096, 'x');
    {
        StderrToFile redirect(shown);
        const ino_t original = stderr_inode();
        exec::StderrTee tee;
        ASSERT_TRUE(tee.active());
        // While the tee is active, descriptor 2 refers to something other than the redirect file.
        EXPECT_NE(stderr_inode(), original);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(::write(STDERR_FILENO, chunk.data(), chunk.size()), 4096);
        ASSERT_EQ(::write(STDERR_FILENO, "END", 3), 3);
        // finish gives descriptor 2 back and returns the kept bytes scrubbed of the listed value;
        // a second call returns an empty string.
        captured = tee.finish({"secret-value-xxxx"});
        EXPECT_EQ(stderr_inode(), original);
        EXPECT_EQ(tee.finish(), "");
    }
    // All 256 × 4096 bytes and "END", 1048579 in all, still reached the redirected file.
    EXPECT_EQ(slurp(shown).size(), 1048576u + 3);
    // The cut window starts with "xxxx", which could be the end of the
    // brokered value, so it goes too.
    ASSERT_EQ(captured.size(), exec::kTeeKeep - 4);
    EXPECT_TRUE(captured.ends_with("xxEND"));
}

TEST(StderrTee, DroppingItRestoresStandardError) {
    test::TmpDir dir("/var/tmp");
    StderrToFile redirect(dir.path() / "stderr");
    const ino_t original = stderr_inode();
    { exec::StderrTee tee; }
    // Destroying the tee without calling finish still gave descriptor 2 back.
    EXPECT_EQ(stderr_inode(), original);
}

}  // namespace
}  // namespace tarn
