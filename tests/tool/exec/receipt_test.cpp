/*
 * Tests the run receipt log: Receipts, built on a state directory, appends one compact JSON line
 * per run to a file under it and reads the lines back as Records, skipping any it cannot parse.
 * Writing scrubs brokered values and credential-shaped text from argv and the output tail, and
 * analyze turns printed output into denials, keeping the first ones and counting the rest. The
 * last tests cover the timestamp formatter and the helpers that pick hosts and paths out of a line
 * of text.
 */
#include "exec/receipt.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tmpdir.h"

namespace tarn::receipt {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;

// Concatenates unit times; zero times gives an empty string.
std::string repeat(std::string_view unit, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// The shape of a GitHub token and nothing more.
const std::string kFakeToken = "ghp_" + repeat("Fake", 9);
// The markers differ so a test can tell whether credential-shape rules or brokered-value scrubbing
// replaced the text.
const std::string kRuleMarker = "‹redacted›";
const std::string kBrokerMarker = "«redacted»";

// A Run plan with the Supervised claim and a digest of 64 'a's; only egress, net mode and notes
// vary.
Plan plan_with(std::vector<std::string> egress = {}, kvo::NetMode mode = kvo::NetMode::Deny,
               std::vector<Note> notes = {}) {
    Plan plan;
    plan.phase = Phase::Run;
    plan.policy.claim = kvo::IsolationClaim::Supervised;
    plan.policy.profile.net_egress = std::move(egress);
    plan.policy.profile.net_mode = mode;
    plan.digest = std::string(64, 'a');
    plan.notes = std::move(notes);
    return plan;
}

// ordered_json keeps insertion order, so this lists members in the order they were written.
std::vector<std::string> keys(const ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [key, value] : j.items()) out.push_back(key);
    return out;
}

std::string slurp(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ReceiptTest : public ::testing::Test {
protected:
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        std::istringstream in(slurp(receipts.path));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    ordered_json last_line() const { return ordered_json::parse(log_lines().back()); }
    // On failure the error is reported and a default Record returned, so the test still reaches
    // its checks.
    Record record(RunFacts facts, const Plan& plan = plan_with()) {
        auto r = receipts.record(plan, std::move(facts));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
        return r ? *r : Record{};
    }

    // Each member is built from the one declared before it: the temporary directory, the state
    // path inside it, then the Receipts writing under that path.
    test::TmpDir dir{"/var/tmp"};
    stdfs::path state = dir.path() / "state";
    Receipts receipts{state};
};

TEST_F(ReceiptTest, OneCompactLinePerRunInLogOrder) {
    auto plan = plan_with({"pypi.org", "files.pythonhosted.org"}, kvo::NetMode::Deny,
                          {{"first note", false}, {"a warning", true}});
    Record failed = record({.argv = {"pytest", "-q"},
                            .exit_code = 1,
                            .timed_out = true,
                            .limits_hit = {.memory = true, .procs = false},
                            .wall_ms = 1500,
                            .cpu_ms = 900,
                            .max_rss_kb = 20480,
                            .output = "curl: (6) Could not resolve host: files.example.org\n",
                            .output_dropped_bytes = 2097152,
                            .secrets = {"API_TOKEN from env, fingerprint 0123"}},
                           plan);
    Record clean = record({.argv = {"python", "-c", "pass"}, .exit_code = 0, .wall_ms = 20});

    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2U);
    auto j = ordered_json::parse(lines[0]);
    // Re-dumping the parsed line reproduces it byte for byte, so the line carries no extra
    // whitespace.
    EXPECT_EQ(lines[0], j.dump());  // compact
    EXPECT_EQ(keys(j), (std::vector<std::string>{"ts", "ts_ms", "phase", "tier", "policy_digest", "argv",
                                                 "exit_code", "timed_out", "limits_hit", "wall_ms", "cpu_ms",
                                                 "max_rss_kb", "net", "denials", "notes", "secrets", "output_tail",
                                                 "output_dropped_bytes"}));
    EXPECT_EQ(keys(j["net"]), (std::vector<std::string>{"mode", "egress"}));
    EXPECT_EQ(keys(j["denials"][0]), (std::vector<std::string>{"kind", "target", "verdict", "evidence"}));
    EXPECT_EQ(j["phase"], "run");
    EXPECT_EQ(j["tier"], "supervised");
    EXPECT_EQ(j["policy_digest"], std::string(64, 'a'));
    // Deny with a non-empty egress list is written as "allowlist".
    EXPECT_EQ(j["net"]["mode"], "allowlist");
    EXPECT_EQ(j["notes"], (std::vector<std::string>{"first note", "a warning"}));
    EXPECT_EQ(j["ts"], utc_timestamp(j["ts_ms"].get<std::uint64_t>()));
    EXPECT_EQ(j["output_tail"], "curl: (6) Could not resolve host: files.example.org");
    EXPECT_EQ(j["output_dropped_bytes"], 2097152);
    EXPECT_EQ(j["limits_hit"], (std::vector<std::string>{"mem"}));

    // Reading back yields records equal to those record returned, in log order.
    EXPECT_EQ(receipts.read(), (std::vector<Record>{failed, clean}));
}

TEST_F(ReceiptTest, OptionalMembersAreLeftOut) {
    struct Case {
        std::optional<std::int32_t> exit_code;
        bool timed_out;
        bool has_exit_code, has_timed_out, has_tail;
    };
    // A clean exit keeps exit_code and leaves out timed_out and the tail; a signal death has no
    // exit_code but keeps the tail; a timeout keeps all three; a non-zero exit keeps code and
    // tail.
    for (const auto& c : std::vector<Case>{
             {0, false, true, false, false},          // clean exit: nothing to look at
             {std::nullopt, false, false, false, true},  // killed by a signal
             {0, true, true, true, true},
             {3, false, true, false, true},
         }) {
        // Trailing spaces and newlines are trimmed, so "boom \n\n" is kept as "boom".
        record({.argv = {"x"}, .exit_code = c.exit_code, .timed_out = c.timed_out, .output = "boom \n\n"});
        auto j = last_line();
        SCOPED_TRACE(j.dump());
        EXPECT_EQ(j.contains("exit_code"), c.has_exit_code);
        EXPECT_EQ(j.contains("timed_out"), c.has_timed_out);
        EXPECT_EQ(j.contains("output_tail"), c.has_tail);
        if (c.has_tail) {
            EXPECT_EQ(j["output_tail"], "boom");
        }
        for (const char* absent :
             {"limits_hit", "cpu_ms", "max_rss_kb", "denials", "denials_dropped", "notes", "secrets",
              "output_dropped_bytes"})
            EXPECT_FALSE(j.contains(absent)) << absent;
        EXPECT_EQ(j["net"], ordered_json::parse(R"({"mode":"deny"})"));
    }
}

TEST_F(ReceiptTest, NetModeFollowsTheProfile) {
    // Host mode alone is written as "host", but once egress hosts are listed the mode becomes
    // "allowlist" with the list beside it.
    record({.argv = {"x"}, .exit_code = 0}, plan_with({}, kvo::NetMode::Host));
    EXPECT_EQ(last_line()["net"], ordered_json::parse(R"({"mode":"host"})"));
    record({.argv = {"x"}, .exit_code = 0}, plan_with({"pypi.org"}, kvo::NetMode::Host));
    EXPECT_EQ(last_line()["net"], ordered_json::parse(R"({"mode":"allowlist","egress":["pypi.org"]})"));
}

TEST_F(ReceiptTest, OutputTailKeepsTheLast4096Bytes) {
    // Of 5003 bytes the last 4096, 4093 x's and "end", stay, with "…" in front to show the cut.
    Record r = record({.argv = {"x"}, .exit_code = 1, .output = repeat("x", 5000) + "end"});
    ASSERT_TRUE(r.output_tail);
    EXPECT_EQ(*r.output_tail, "…" + repeat("x", 4093) + "end");
}

TEST_F(ReceiptTest, BrokeredSecretNeverReachesTheLog) {
    const std::string secret = "fake-brokered-value-0001";
    // Each occurrence, in an argv element and twice in the output, becomes the brokered marker,
    // and the raw file never holds the value.
    Record r = record({.argv = {"curl", "-H", "Authorization: Bearer " + secret},
                       .exit_code = 1,
                       .output = "sent " + secret + "\nagain:" + secret + "\n",
                       .brokered_values = {secret}});
    EXPECT_EQ(slurp(receipts.path).find(secret), std::string::npos);
    EXPECT_EQ(r.argv[2], "Authorization: Bearer " + kBrokerMarker);
    EXPECT_EQ(r.output_tail, "sent " + kBrokerMarker + "\nagain:" + kBrokerMarker);
}

TEST_F(ReceiptTest, BrokeredValuesShorterThanFourBytesAreKept) {
    struct Case { std::string value, tail; };
    // The three-byte value "abc" is left in place; the four-byte "abcd" is replaced at both
    // occurrences while the leading "abc", not a whole value, stays.
    for (const auto& c : std::vector<Case>{
             {"abc", "abc abcd abcd"},
             {"abcd", "abc " + kBrokerMarker + " " + kBrokerMarker},
         }) {
        Record r = record({.argv = {"x"}, .exit_code = 1, .output = "abc abcd abcd", .brokered_values = {c.value}});
        EXPECT_EQ(r.output_tail, c.tail) << c.value;
    }
}

TEST_F(ReceiptTest, CredentialShapedTextIsRedactedInTailAndArgv) {
    // No value is brokered here; the token is caught by its shape, and both the whole argv element
    // and the matching tail text become the rule marker.
    Record r = record({.argv = {"git", "push", "--token", kFakeToken},
                       .exit_code = 128,
                       .output = "remote: invalid credentials " + kFakeToken + "\n"});
    EXPECT_EQ(slurp(receipts.path).find(kFakeToken), std::string::npos);
    EXPECT_EQ(r.argv[3], kRuleMarker);
    EXPECT_EQ(r.output_tail, "remote: invalid credentials " + kRuleMarker);
}

TEST_F(ReceiptTest, LogIsPrivateToTheUser) {
    record({.argv = {"x"}, .exit_code = 0});
    struct stat st {};
    ASSERT_EQ(::stat(receipts.path.c_str(), &st), 0);
    // Only owner read and write bits are set, with no setuid, setgid or sticky bit.
    EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST_F(ReceiptTest, WriteFailureIsAnErrorNamingTheLog) {
    // A planted link is not written through.
    stdfs::create_directories(state);
    std::ofstream(dir.path() / "elsewhere").close();
    // A symlink at the log path makes record fail with an I/O error naming the log, and the link's
    // target stays empty.
    stdfs::create_symlink(dir.path() / "elsewhere", receipts.path);
    auto r = receipts.record(plan_with(), {.argv = {"x"}, .exit_code = 0});
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().as<TarnError::Io>(), nullptr) << r.error().display();
    EXPECT_EQ(r.error().as<TarnError::Io>()->path, receipts.path);
    EXPECT_EQ(slurp(dir.path() / "elsewhere"), "");

    // A state directory that cannot be created.
    Receipts blocked(dir.path() / "elsewhere" / "state");
    // This state directory would sit under a regular file, so it cannot be created; the error
    // names the log path, not the directory.
    auto again = blocked.record(plan_with(), {.argv = {"x"}, .exit_code = 0});
    ASSERT_FALSE(again);
    ASSERT_NE(again.error().as<TarnError::Io>(), nullptr) << again.error().display();
    EXPECT_EQ(again.error().as<TarnError::Io>()->path, blocked.path);
}

TEST_F(ReceiptTest, ReadSkipsCorruptLines) {
    // The first record keeps defaults for net, denials and drop counts; the second sets an
    // allowlist net, two denials and both drop counts, so both shapes must round-trip.
    Record first{.ts = "2024-01-02T03:04:05Z", .ts_ms = 1704164645000, .phase = "install", .tier = "process",
                 .policy_digest = std::string(64, 'b'), .argv = {"uv", "sync"}, .exit_code = 0, .wall_ms = 7};
    Record second = first;
    second.exit_code.reset();
    second.net = {NetRecord::Mode::Allowlist, {"pypi.org"}, 3, 1};
    second.denials = {{DenialKind::Network, "evil.example.com", Verdict::suggestable(), "e"},
                      {DenialKind::Filesystem, "/x", Verdict::by_design("why"), "f"}};
    second.denials_dropped = 4;
    second.output_dropped_bytes = 9;
    std::string valid = *serialize(first);
    stdfs::create_directories(state);
    // Only the two serialize lines survive: blank, non-JSON, invalid UTF-8, missing members, a
    // string cpu_ms, a negative drop count, a half line and an unknown net mode are each skipped;
    // cutting a valid line's last byte, its closing brace, lets a member be appended.
    std::ofstream(receipts.path, std::ios::binary)
        << valid << "\n"
        << "   \n\n"
        << "not json at all\n"
        << "\xff\xfe garbage\n"
        << R"({"ts":"x"})" << "\n"                                       // required members missing
        << valid.substr(0, valid.size() - 1) << R"(,"cpu_ms":"7"})" << "\n"  // wrong type
        << valid.substr(0, valid.size() - 1) << R"(,"output_dropped_bytes":-1})" << "\n"
        << valid.substr(0, valid.size() / 2) << "\n"                      // torn write
        << *serialize(second) << "\n"
        << R"({"ts":"","ts_ms":0,"phase":"run","tier":"process","policy_digest":"","argv":[],"wall_ms":0,)"
        << R"("net":{"mode":"open"}})" << "\n";  // unknown net mode
    EXPECT_EQ(receipts.read(), (std::vector<Record>{first, second}));
}

TEST_F(ReceiptTest, StartupHookChangesAreKeptAndReadBack) {
    const HookChange change{HookChange::Change::New,
                            {.kind = StartupHook::Kind::Pth, .path = "site-packages/foo.pth", .owner = "foo 1.2.3"}};
    const auto written = record({.argv = {"uv", "sync"}, .exit_code = 0, .startup_hooks = {change}});
    // The change comes back in the returned record and is written under startup_hooks; a later run
    // without changes omits the member, and reading back reproduces the change.
    EXPECT_EQ(written.startup_hooks, std::vector<HookChange>{change});
    EXPECT_EQ(last_line()["startup_hooks"][0]["path"], "site-packages/foo.pth");
    record({.argv = {"uv", "sync"}, .exit_code = 0});
    EXPECT_FALSE(last_line().contains("startup_hooks"));
    EXPECT_EQ(receipts.read().front(), written);
}

TEST_F(ReceiptTest, MissingLogReadsEmpty) { EXPECT_TRUE(receipts.read().empty()); }

TEST(UtcTimestamp, ProlepticGregorianUtc) {
    struct Case { std::uint64_t ms; std::string ts; };
    // Milliseconds are dropped, not rounded: 951782400999 is 999 ms into the leap day 2000-02-29
    // and still prints midnight; the last case is the final second of year 9999.
    for (const auto& c : std::vector<Case>{
             {0, "1970-01-01T00:00:00Z"},
             {951782400999, "2000-02-29T00:00:00Z"},  // leap day, milliseconds dropped
             {1700000000123, "2023-11-14T22:13:20Z"},
             {253402300799000, "9999-12-31T23:59:59Z"},
         })
        EXPECT_EQ(utc_timestamp(c.ms), c.ts) << c.ms;
}

// ---- attribution ----

struct Expected {
    DenialKind kind;
    std::string target;
    Verdict::Kind verdict;
    // Empty by default, which every reason starts with, so only cases that set it check the
    // reason.
    std::string reason_start{};
};

void expect_denials(const std::vector<Denial>& got, const std::vector<Expected>& want) {
    // Asserting the size first keeps the loop from indexing past either vector; a failure returns
    // from this helper only.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].kind, want[i].kind) << i;
        EXPECT_EQ(got[i].target, want[i].target) << i;
        EXPECT_EQ(got[i].verdict.kind, want[i].verdict) << i;
        EXPECT_TRUE(got[i].verdict.reason.starts_with(want[i].reason_start)) << got[i].verdict.reason;
    }
}

TEST_F(ReceiptTest, AttributesDenials) {
    using K = Verdict::Kind;
    const auto fs = DenialKind::Filesystem;
    const auto net = DenialKind::Network;
    const std::string unnamed(kUnnamedHost);
    const std::string readonly = "the environment is read-only while your code runs";
    const std::string credential = "this is a credential path.";
    const std::string noise = "macOS noise, not a boundary problem";
    const std::string venv_file = (state / "venv" / "lib" / "site.py").string();
    struct Case {
        std::string output;
        std::vector<Expected> want;
    };
    // A lowercase host from curl is suggestable, while an uppercase one is not taken as a host and
    // stays unnamed. A URL three lines above a lookup error names the host, eleven lines above is
    // out of reach. Two xcrun_db temp paths merge into one wildcard target, two phrasings of one
    // path give one denial, an unnamed socket refusal gives way to a later named host, and text
    // with neither path nor socket gives none.
    for (const auto& c : std::vector<Case>{
             {"curl: (6) Could not resolve host: files.example.org", {{net, "files.example.org", K::Suggestable}}},
             {"curl: (6) Could not resolve host: FILES.EXAMPLE.ORG", {{net, unnamed, K::Unnamed}}},
             {"GET https://pypi.example.org/simple/x/\n\n\nOSError: nodename nor servname provided, or not known",
              {{net, "pypi.example.org", K::Suggestable}}},
             {"requests.get('https://a.example.org')\n" + repeat("\n", 10) + "socket.gaierror: getaddrinfo failed",
              {{net, unnamed, K::Unnamed}}},  // beyond the look-back window
             {"PermissionError: [Errno 1] Operation not permitted: '/home/u/.ssh/id_ed25519'",
              {{fs, "/home/u/.ssh/id_ed25519", K::ByDesign, credential}}},
             {"cp: cannot create regular file '" + venv_file + "': Permission denied",
              {{fs, venv_file, K::ByDesign, readonly}}},
             {"touch: " + state.string() + ": Read-only file system", {{fs, state.string(), K::ByDesign, readonly}}},
             {"error: /var/folders/ab/T/xcrun_db-1a2b: Operation not permitted\n"
              "error: /var/folders/ab/T/xcrun_db-9z8y: Operation not permitted",
              {{fs, "/var/folders/ab/T/xcrun_db-*", K::ByDesign, noise}}},
             {"open(/opt/data/in.csv): Permission denied.\nPermission denied: /opt/data/in.csv,",
              {{fs, "/opt/data/in.csv", K::Suggestable}}},
             {"    sock.connect((addr, 443))\n  File \"x.py\", line 3\nPermissionError: [Errno 1] Operation not permitted",
              {{net, unnamed, K::Unnamed}}},
             {"    sock.connect((addr, 443))\n  File \"x.py\", line 3\nPermissionError: [Errno 1] Operation not permitted\n"
              "curl: (6) Could not resolve host: api.example.com",
              {{net, "api.example.com", K::Suggestable}}},
             {"urlopen('http://mirror.example.net/x')\nPermissionError: [Errno 13] Permission denied",
              {{net, "mirror.example.net", K::Suggestable}}},
             {"Permission denied\nall good", {}},  // neither a path nor a socket nearby
             {"", {}},
         }) {
        SCOPED_TRACE(c.output);
        auto got = receipts.analyze(c.output);
        expect_denials(got.kept, c.want);
        // Every case stays under the limit, so nothing is counted as dropped.
        EXPECT_EQ(got.dropped, 0U);
    }
}

TEST_F(ReceiptTest, FirstDenialOfATargetWinsAndEvidenceIsBoundedAndSanitised) {
    // The repeated host keeps its first line as evidence; the path's line, over 300 bytes, is cut
    // to at most 200 bytes behind a leading "…", and escape bytes are removed.
    auto got = receipts.analyze("Could not resolve host: a.example.org first\n"
                                "Could not resolve host: a.example.org second\n" +
                                repeat("y", 300) + " /etc/x: Permission denied \x1b[31mred\x1b[0m")
                   .kept;
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].evidence, "Could not resolve host: a.example.org first");
    EXPECT_TRUE(got[1].evidence.starts_with("…")) << got[1].evidence;
    EXPECT_LE(got[1].evidence.size(), 200U + std::string("…").size());
    EXPECT_EQ(got[1].evidence.find('\x1b'), std::string::npos);
}

// A command that prints 2 MiB of distinct refusals (the most a captured
// stream keeps) once took tarn about a minute to attribute and left a
// receipt line of 157,733 denials. The receipt keeps the first ones and
// counts the rest; a repeated refusal is not counted again.
TEST_F(ReceiptTest, ManyDistinctDenialsAreBoundedAndCounted) {
    struct Case {
        std::string_view line, first_target;
    };
    for (const auto& c : {Case{"EPERM /{}\n", "/0"}, Case{"Permission denied: /p/{}\n", "/p/0"}}) {
        SCOPED_TRACE(c.line);
        // Numbered lines from 0 until the output reaches 2 MiB, then the first and last again,
        // which must not be counted twice: kMaxDenials are kept from the first target on and the
        // rest counted in denials_dropped.
        std::string output;
        size_t distinct = 0;
        while (output.size() < 2 * 1024 * 1024) output += fmt::format(fmt::runtime(c.line), distinct++);
        output += fmt::format(fmt::runtime(c.line), 0) + fmt::format(fmt::runtime(c.line), distinct - 1);
        Record r = record({.argv = {"x"}, .exit_code = 1, .output = output});
        ASSERT_EQ(r.denials.size(), kMaxDenials);
        EXPECT_EQ(r.denials.front().target, c.first_target);
        EXPECT_EQ(r.denials_dropped, distinct - kMaxDenials);
        auto j = last_line();
        EXPECT_EQ(j["denials"].size(), kMaxDenials);
        EXPECT_EQ(j["denials_dropped"], distinct - kMaxDenials);
        // Bounding the list keeps the written line under 64 KiB, and it reads back equal to the
        // returned record.
        EXPECT_LT(log_lines().back().size(), 64U * 1024);
        EXPECT_EQ(receipts.read().back(), r);
    }
}

// An unnamed network denial gives way to a named one, even one past the limit.
TEST_F(ReceiptTest, NamedHostBeyondTheLimitStillReplacesTheUnnamedOne) {
    std::string output = "sock.connect((addr, 443))\nPermissionError: [Errno 1] Operation not permitted\n";
    // The unnamed socket refusal takes the first slot and kMaxDenials − 1 paths fill the rest, so
    // 11 paths are dropped; the named host then displaces the unnamed one but, past the limit, is
    // counted as dropped too, leaving kMaxDenials − 1 kept and 12 dropped.
    for (size_t i = 0; i < kMaxDenials + 10; ++i) output += fmt::format("EPERM /f{}\n", i);
    output += "curl: (6) Could not resolve host: api.example.com\n";
    auto got = receipts.analyze(output);
    ASSERT_EQ(got.kept.size(), kMaxDenials - 1);
    EXPECT_EQ(got.kept.front().target, "/f0");
    EXPECT_EQ(got.dropped, 12U);  // 11 paths and the named host
}

TEST(HostHelpers, LooksLikeHost) {
    struct Case { std::string text; bool host; };
    // Surrounding spaces are ignored; module and file names like os.path and setup.py, one-letter
    // final labels, capitals, leading or trailing dots, slashes, a name with no dot, a numeric
    // final label and underscores are all rejected.
    for (const auto& c : std::vector<Case>{
             {"api.example.com", true},
             {"  files.example.org ", true},
             {"os.path", false},
             {"requests.get", false},
             {"setup.py", false},
             {"pyproject.toml", false},
             {"a.b", false},
             {"example.c", false},
             {"Example.com", false},
             {".example.com", false},
             {"example.com.", false},
             {"/x.example.com", false},
             {"localhost", false},
             {"x.example.123", false},
             {"under_score.example.com", false},
         })
        EXPECT_EQ(looks_like_host(c.text), c.host) << c.text;
}

TEST(HostHelpers, ExtractHostsAndPaths) {
    // url_host returns the host as written, case included, and passes over a localhost URL to the
    // next; a line with only localhost gives nullopt.
    EXPECT_EQ(url_host("see https://Files.Example.org/x"), "Files.Example.org");
    EXPECT_EQ(url_host("https://localhost:8080 then http://a.example.org"), "a.example.org");
    EXPECT_EQ(url_host("http://localhost:8080"), std::nullopt);
    // quoted_host skips quoted text that does not look like a host and returns the first that
    // does; host_from_line stops the host at the port.
    EXPECT_EQ(quoted_host("in 'os.path' for 'api.example.com'"), "api.example.com");
    EXPECT_EQ(quoted_host("host \"mirror.example.net\""), "mirror.example.net");
    EXPECT_EQ(quoted_host("'setup.py'"), std::nullopt);
    EXPECT_EQ(host_from_line("api.example.com:443/x"), "api.example.com");
    // filesystem_denial takes the last absolute path in the line, without a trailing period or
    // quote, and gives nullopt when the only slash is a bare "/" before a relative path.
    EXPECT_EQ(filesystem_denial("(\"/a/b\"): /a/b/c.txt."), "/a/b/c.txt");
    EXPECT_EQ(filesystem_denial("/aa and /bb"), "/bb");
    EXPECT_EQ(filesystem_denial("/ relative/path"), std::nullopt);
}

}  // namespace
}  // namespace tarn::receipt
