// `tarn report`: the summary of a project's receipt log and the suggested stanza.
#include "cmd/report.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/handlers.h"
#include "exec/receipt.h"
#include "state_env.h"
#include "tmpdir.h"

namespace tarn::cmd {
namespace {

namespace stdfs = std::filesystem;
using receipt::Denial;
using receipt::DenialKind;
using receipt::Record;
using receipt::Verdict;

// This builds strings of a multi-byte character, to test a length limit counted in characters
// rather than bytes.
std::string repeat(std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Every test denial carries the same evidence text. Only kind, target and verdict vary.
Denial denial(DenialKind kind, std::string target, Verdict verdict) {
    return {kind, std::move(target), std::move(verdict), "evidence"};
}

// Records all use the process tier. A nullopt exit code stands for a command that was killed.
Record record(std::string ts, std::string phase, std::vector<std::string> argv, std::optional<std::int32_t> exit_code,
              std::vector<Denial> denials = {}) {
    Record r;
    r.ts = std::move(ts);
    r.phase = std::move(phase);
    r.tier = "process";
    r.argv = std::move(argv);
    r.exit_code = exit_code;
    r.denials = std::move(denials);
    return r;
}

// Four commands: a clean install, a run with every kind of denial, a killed
// run that repeats one host, and a missing program.
std::vector<Record> history() {
    // pypi.example.org is denied in two records yet must be listed once. The ".ssh" target is by
    // design and the unnamed host is only counted, so neither reaches the suggestion.
    return {
        record("2024-05-01T10:00:00Z", "install", {"/usr/local/bin/uv", "sync"}, 0),
        record("2024-05-01T10:01:00Z", "run", {"/venv/bin/python3", "-c", "import  requests\n\tfetch()"}, 1,
               {denial(DenialKind::Network, "pypi.example.org", Verdict::suggestable()),
                denial(DenialKind::Filesystem, "/data/in.csv", Verdict::suggestable()),
                denial(DenialKind::Filesystem, "/home/u/.ssh/id_rsa", Verdict::by_design("a credential")),
                denial(DenialKind::Network, std::string(receipt::kUnnamedHost), Verdict::unnamed())}),
        record("2024-05-01T10:02:00Z", "run", {"python", "app.py"}, std::nullopt,
               {denial(DenialKind::Network, "pypi.example.org", Verdict::suggestable()),
                denial(DenialKind::Network, "we\"ird.example.com", Verdict::suggestable()),
                denial(DenialKind::Filesystem, "/data/out", Verdict::suggestable())}),
        record("2024-05-01T10:03:00Z", "shell", {"nosuch"}, 127),
    };
}

class ReportCommand : public ::testing::Test {
protected:
    // The project's state directory comes from discovering a minimal pyproject at root, and the
    // receipt log is read from there.
    void SetUp() override {
        std::ofstream(root / "pyproject.toml") << "[project]\nname = \"demo\"\n";
        auto project = Project::discover(root);
        ASSERT_TRUE(project) << project.error().display();
        log = project->state_dir / "receipt.jsonl";
    }

    // Each record is serialised on its own line. extra is appended raw so that a test can add
    // lines that are not records.
    void write_log(const std::vector<Record>& records, const std::string& extra = "") {
        stdfs::create_directories(log.parent_path());
        std::ofstream out(log);
        for (const auto& r : records) out << *receipt::serialize(r) << '\n';
        out << extra;
    }

    // The command's standard output; standard error must stay empty.
    std::string report(ReportArgs args, bool json = false) {
        std::ostringstream out, err;
        const Ctx ctx{root, json, &out, &err};
        auto status = cmd::report(ctx, args);
        EXPECT_TRUE(status) << status.error().display();
        EXPECT_EQ(status.value_or(-1), 0);
        EXPECT_EQ(err.str(), "");
        return out.str();
    }

    // The header always names the receipt path and counts every command in the log, whatever limit
    // is set.
    std::string head(size_t total) const {
        return "receipt  " + log.string() + "\ncommands " + std::to_string(total) + "\n";
    }

    test::StateEnv env;
    test::TmpDir dir{"/var/tmp"};
    stdfs::path root = stdfs::canonical(dir.path());
    stdfs::path log;
};

// Hosts and paths each appear once, in first-seen order. By-design targets are listed apart, and
// unnamed-host denials only counted.
const std::string kBlocked =
    "\nblocked hosts:  pypi.example.org, we\"ird.example.com\n"
    "blocked paths:  /data/in.csv, /data/out\n"
    "blocked by design (not suggestable):  /home/u/.ssh/id_rsa\n"
    "blocked connections whose host the error did not name:  1\n";

// Commands are listed newest first, and the malformed and blank lines are skipped, so the count
// stays 4. The exit column shows "ok" for 0, "kill" for no code, and "exit" with the code padded
// to three characters.
TEST_F(ReportCommand, ProseListsNewestFirstAndEachTargetOnce) {
    write_log(history(), "\nnot a record\n");
    EXPECT_EQ(report({}), head(4) +
                              "\n"
                              "2024-05-01T10:03:00Z  exit127  shell     nosuch\n"
                              "2024-05-01T10:02:00Z  kill  run       python app.py  3 blocked\n"
                              "2024-05-01T10:01:00Z  exit 1  run       python3 -c import requests fetch()  4 blocked\n"
                              "2024-05-01T10:00:00Z  ok    install   uv sync\n" +
                              kBlocked + "\nrun `tarn report --suggest` for a policy stanza covering these\n");
}

TEST_F(ReportCommand, SuggestPrintsTheStanzaExactly) {
    write_log(history());
    // With limit 1, only the newest command is listed, but the blocked summary still covers all
    // four. The stanza escapes the embedded quote and includes only the suggestable targets.
    EXPECT_EQ(report({.limit = 1, .suggest = true}),
              head(4) + "\n2024-05-01T10:03:00Z  exit127  shell     nosuch\n" + kBlocked +
                  "\n"
                  "# Inferred from what your commands printed when they were refused — tarn has\n"
                  "# no egress log at the kernel tiers, so this is a lead, not a record. A\n"
                  "# package chooses what it prints and can put entries here it was never\n"
                  "# denied. Review every line; nothing is applied until you paste it into\n"
                  "# tarn.toml yourself.\n"
                  "\n"
                  "[run]\n"
                  "net = [\n"
                  "  \"pypi.example.org\",\n"
                  "  \"we\\\"ird.example.com\",\n"
                  "]\n"
                  "\n"
                  "[run.fs]\n"
                  "read = [\n"
                  "  \"/data/in.csv\",\n"
                  "  \"/data/out\",\n"
                  "]\n"
                  "\n");
}

TEST_F(ReportCommand, LimitZeroStillCountsEveryCommand) {
    write_log(history());
    // With limit 0, the recent list and its blank line are gone, while the count and blocked
    // summary remain.
    EXPECT_EQ(report({.limit = 0}),
              head(4) + kBlocked + "\nrun `tarn report --suggest` for a policy stanza covering these\n");
}

TEST_F(ReportCommand, JsonMembersInOrder) {
    write_log(history());
    // JSON members must follow a fixed order. In "recent", a killed command's exit_code is null
    // and "denials" is a count. "suggestion" is present only with suggest.
    auto doc = nlohmann::ordered_json::parse(report({.limit = 2, .suggest = true}, true));
    std::vector<std::string> members;
    for (const auto& [key, value] : doc.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"receipt", "total_commands", "recent", "blocked_hosts",
                                                 "blocked_paths", "blocked_by_design", "blocked_unnamed",
                                                 "suggestion"}));
    EXPECT_EQ(doc["receipt"], log.string());
    EXPECT_EQ(doc["total_commands"], 4);
    EXPECT_EQ(doc["recent"].dump(),
              R"([{"ts":"2024-05-01T10:03:00Z","phase":"shell","tier":"process","command":"nosuch","exit_code":127,)"
              R"("denials":0},{"ts":"2024-05-01T10:02:00Z","phase":"run","tier":"process","command":"python app.py",)"
              R"("exit_code":null,"denials":3}])");
    EXPECT_EQ(doc["blocked_hosts"], nlohmann::json::array({"pypi.example.org", "we\"ird.example.com"}));
    EXPECT_EQ(doc["blocked_paths"], nlohmann::json::array({"/data/in.csv", "/data/out"}));
    EXPECT_EQ(doc["blocked_by_design"], nlohmann::json::array({"/home/u/.ssh/id_rsa"}));
    EXPECT_EQ(doc["blocked_unnamed"], 1);
    EXPECT_TRUE(doc["suggestion"].get<std::string>().ends_with("  \"/data/out\",\n]\n"));
    EXPECT_FALSE(nlohmann::ordered_json::parse(report({}, true)).contains("suggestion"));
}

TEST_F(ReportCommand, MissingLogReadsAsNoCommands) {
    // A log that does not exist reads as zero commands, with no error.
    EXPECT_EQ(report({}), head(0));
    // When suggest finds nothing to allow, it prints a comment line in place of the stanza.
    EXPECT_EQ(report({.suggest = true}), head(0) + "\n# nothing was blocked that tarn would suggest allowing\n\n");
}

TEST_F(ReportCommand, OnlyByDesignDenialsSuggestNothing) {
    // The only denial is by design, so the summary lists it but the suggestion says nothing is
    // allowable.
    write_log({record("2024-05-01T10:00:00Z", "run", {"cat", "/home/u/.ssh/id_rsa"}, 1,
                      {denial(DenialKind::Filesystem, "/home/u/.ssh/id_rsa", Verdict::by_design("a credential"))})});
    EXPECT_TRUE(report({.suggest = true})
                    .ends_with("\nblocked by design (not suggestable):  /home/u/.ssh/id_rsa\n\n"
                               "# nothing was blocked that tarn would suggest allowing\n\n"));
}

// In a shortened command, absolute paths in any position become their last component, while
// "./run.sh" stays as written. Runs of whitespace collapse to one space, escape sequences are
// dropped, and anything longer than 60 characters becomes 59 characters plus "…".
TEST(ShortenCommand, ProgramsByNameSpaceCollapsedAndCutAt60Characters) {
    EXPECT_EQ(shorten_command({"/usr/bin/python3", "-c", "print(1)\n    print(2)  "}), "python3 -c print(1) print(2)");
    EXPECT_EQ(shorten_command({"./run.sh", "/data/in.csv"}), "./run.sh in.csv");
    const std::string script = "import sys; print(sys.argv); " + std::string(60, 'x');
    const std::string shown = shorten_command({"/usr/bin/python3", "-c", script});
    EXPECT_EQ(shown, ("python3 -c " + script).substr(0, 59) + "…");
    EXPECT_EQ(shorten_command({repeat("é", 60)}), repeat("é", 60));  // characters, not bytes
    EXPECT_EQ(shorten_command({repeat("é", 61)}), repeat("é", 59) + "…");
    EXPECT_EQ(shorten_command({"echo", "\x1b[31mred"}), "echo red");
}

}  // namespace
}  // namespace tarn::cmd
