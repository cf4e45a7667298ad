// `tarn allow`: the in-place edit of tarn.toml, and the command as a user
// meets it, through the binary.
#include "config/edit.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/toml_parse.h"
#include "config/config.h"
#include "tarn_binary.h"

namespace tarn {
namespace {

namespace stdfs = std::filesystem;
using test::run_tarn;
using test::slurp;
using test::write_file;

// The hosts that every layout's edit writes; kList is how they must appear in the file, as one
// inline array.
const std::vector<std::string> kHosts{"a.example.com", "b.example.com"};
const std::string kList = R"(["a.example.com", "b.example.com"])";

// One tarn.toml shape: its text before the edit, the hosts RunNetEdit reads from it, and the exact
// text after writing kHosts.
struct Layout {
    const char* name;
    std::string before;
    std::vector<std::string> current;  // the string entries of net before the edit
    std::string after;
};

// The layouts put net in a [run] table, in dotted keys and in an inline table, as a word, a list
// or absent, and also cover no [run] at all, an empty file, CRLF lines and a byte-order mark.
// Comments and other keys stay byte for byte. An absent net goes right after the [run] header,
// before the first dotted run key, or at the end of an inline table. A missing [run] is appended
// after a blank line, and a list spread over lines collapses onto one.
const Layout kLayouts[] = {
    {"table, net a word",
     "# tarn policy for demo\n[env]\npython = \"3.12\"   # pinned\n\n[run]   # the run phase\n"
     "net = \"deny\"    # nothing yet\n\n[run.fs]\nread = [\"/data\"]\n",
     {},
     "# tarn policy for demo\n[env]\npython = \"3.12\"   # pinned\n\n[run]   # the run phase\nnet = " + kList +
         "    # nothing yet\n\n[run.fs]\nread = [\"/data\"]\n"},
    {"table, net a list over lines", "[run]\nnet = [\n  \"a.example.com\",  # the API\n]\n# after\n", {"a.example.com"},
     "[run]\nnet = " + kList + "\n# after\n"},
    {"table without net", "[run]  # c\nenv.pass = [\"LANG\"]\n\n[run.fs]\nread = []\n", {},
     "[run]  # c\nnet = " + kList + "\nenv.pass = [\"LANG\"]\n\n[run.fs]\nread = []\n"},
    {"table header on the last line", "[env]\n[run]", {}, "[env]\n[run]\nnet = " + kList + "\n"},
    {"dotted keys, net a word", "run.net = \"deny\"  # x\nrun.fs.read = []\n\n[env]\n", {},
     "run.net = " + kList + "  # x\nrun.fs.read = []\n\n[env]\n"},
    {"dotted keys without net", "# top\nrun.fs.read = []\n\n[env]\npython = \"3.12\"\n", {},
     "# top\nrun.net = " + kList + "\nrun.fs.read = []\n\n[env]\npython = \"3.12\"\n"},
    {"inline table, net a list", "run = { net = [\"a.example.com\"], fs = { read = [\"/é\"] } }  # inline\n",
     {"a.example.com"}, "run = { net = " + kList + ", fs = { read = [\"/é\"] } }  # inline\n"},
    {"inline table, net after other text", "run = { fs = { read = [\"/é\"] }, net = \"deny\" }\n", {},
     "run = { fs = { read = [\"/é\"] }, net = " + kList + " }\n"},
    {"inline table without net", "run = { fs = { read = [] } }\n", {},
     "run = { fs = { read = [] }, net = " + kList + " }\n"},
    {"empty inline table", "run = {}\n", {}, "run = { net = " + kList + " }\n"},
    {"no [run]", "# only env\n[env]\npython = \"3.12\"\n", {},
     "# only env\n[env]\npython = \"3.12\"\n\n[run]\nnet = " + kList + "\n"},
    {"no [run], no final newline", "[env]\npython = \"3.12\"", {},
     "[env]\npython = \"3.12\"\n\n[run]\nnet = " + kList + "\n"},
    {"[run] implied by [run.fs]", "[run.fs]\nread = [\"/x\"]\n", {},
     "[run.fs]\nread = [\"/x\"]\n\n[run]\nnet = " + kList + "\n"},
    {"no file", "", {}, "[run]\nnet = " + kList + "\n"},
    {"lines ending in CRLF", "[run]\r\n[run.fs]\r\nread = []\r\n", {},
     "[run]\r\nnet = " + kList + "\r\n[run.fs]\r\nread = []\r\n"},
    {"byte-order mark", "\xEF\xBB\xBFrun.fs.read = []\n", {},
     "\xEF\xBB\xBFrun.net = " + kList + "\nrun.fs.read = []\n"},
};

TEST(RunNetEdit, ChangesOnlyTheNetValue) {
    for (const auto& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        auto edit = RunNetEdit::open(layout.before);
        ASSERT_TRUE(edit) << edit.error();
        EXPECT_FALSE(edit->unrestricted());
        EXPECT_EQ(edit->hosts(), layout.current);
        const auto text = edit->with_hosts(kHosts);
        EXPECT_EQ(text, layout.after);
        // Parsing the result with the config reader shows the edit yields a file it accepts, with
        // exactly the new hosts.
        auto config = Config::parse(text);
        ASSERT_TRUE(config) << config.error();
        ASSERT_NE(config->run.net.hosts(), nullptr);
        EXPECT_EQ(*config->run.net.hosts(), kHosts);
    }
}

// Not a valid tarn.toml (the config reader refuses run.fs.x), but the edit
// must still put net in [run], not in the table under the first header.
TEST(RunNetEdit, RunImpliedByADeeperHeaderGetsItsOwnTable) {
    // The first header only implies run, so net must not be put under it; a separate [run] table
    // is appended instead.
    auto edit = RunNetEdit::open("[run.fs.x]\nread = []\n[run.fs]\n");
    ASSERT_TRUE(edit) << edit.error();
    const auto text = edit->with_hosts(kHosts);
    EXPECT_EQ(text, "[run.fs.x]\nread = []\n[run.fs]\n\n[run]\nnet = " + kList + "\n");
    // parse_toml is used because Config refuses run.fs.x. Here it only needs to find run.net as an
    // array of two.
    auto parsed = parse_toml(text);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto* net = (*parsed)["run"]["net"].as_array();
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->size(), kHosts.size());
}

TEST(RunNetEdit, HostWordAndRefusals) {
    auto host = RunNetEdit::open("[run]\nnet = \"host\"\n");
    ASSERT_TRUE(host);
    // The word host marks net as unrestricted.
    EXPECT_TRUE(host->unrestricted());
    // A run that is a plain value or an array of tables is refused. So are a dotted key under net,
    // an array of tables named net, and a number.
    EXPECT_EQ(RunNetEdit::open("run = 1\n").error(), "[run] exists but is not a table");
    EXPECT_EQ(RunNetEdit::open("[[run]]\n").error(), "[run] exists but is not a table");
    for (const char* net : {"[run]\nnet.com = [\"a\"]\n", "[[run.net]]\nx = 1\n", "[run]\nnet = 1\n"})
        EXPECT_EQ(RunNetEdit::open(net).error(), "[run] net is neither a word nor a list of hosts") << net;
    // A syntax error reports its line and column.
    EXPECT_NE(RunNetEdit::open("[env]\n[run\n").error().find("(line 2, column"), std::string::npos);
}

TEST(TomlString, EscapesQuotesBackslashesAndEveryControlCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(a"b\c é)", R"(a\"b\\c é)"},
        {"\x1b]0;x\x07\x1b[2J", R"(\u001B]0;x\u0007\u001B[2J)"},
        {std::string("\0\b\t\n\f\r\x7f", 7), R"(\u0000\b\t\n\f\r\u007F)"},
        {"c1 \u009b\u0085 \u00a0", "c1 \\u009B\\u0085 \u00a0"},  // C1 controls, then a no-break space
    };
    for (const auto& [text, escaped] : cases) EXPECT_EQ(toml_string(text), escaped) << text;
}

// An entry holding control characters (one that got past validation) is
// written escaped: the file still parses, to the same list.
TEST(RunNetEdit, ControlCharactersAreWrittenEscaped) {
    const std::vector<std::string> hosts{"[a:b]\x1b]0;x\x07\x1b[2J", "tab\there", "del\x7f"};
    auto edit = RunNetEdit::open("[run]\nnet = []\n");
    ASSERT_TRUE(edit) << edit.error();
    const auto text = edit->with_hosts(hosts);
    // Counts raw control bytes other than newline in the output; zero means every control
    // character in the hosts was escaped.
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return c != '\n' && (c < 0x20 || c == 0x7f); }), 0)
        << text;
    auto config = Config::parse(text);
    ASSERT_TRUE(config) << config.error();
    ASSERT_NE(config->run.net.hosts(), nullptr);
    // The parsed list equals the raw hosts, so escaping keeps their values.
    EXPECT_EQ(*config->run.net.hosts(), hosts);
}

// Each test gets its own state environment and a project directory holding a pyproject.toml,
// written in SetUp, and runs tarn from the project root.
class AllowCommand : public ::testing::Test {
protected:
    void SetUp() override { write_file(root / "pyproject.toml", "[project]\nname = \"demo\"\n"); }

    test::StateEnv env;
    test::TmpDir dir{"/var/tmp"};
    // The expected messages are built from this canonical path.
    stdfs::path root = stdfs::canonical(dir.path()) / "demo";
    stdfs::path config = root / "tarn.toml";
    // What trust prints when the policy matches the recorded baseline. Getting it right after
    // allow shows that allow recorded its own edit.
    std::string nothing_to_accept =
        "nothing to accept — " + config.string() + " already matches what tarn recorded\n";
};

TEST_F(AllowCommand, CreatesTheFileAndRecordsTheBaseline) {
    auto allowed = run_tarn("allow api.example.com", root);
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "allowed api.example.com in " + config.string() +
                               "\nthe run phase may now reach: api.example.com\n");
    EXPECT_EQ(allowed.err, "");
    EXPECT_EQ(slurp(config), "[run]\nnet = [\"api.example.com\"]\n");
    EXPECT_EQ(run_tarn("trust", root).out, nothing_to_accept);
}

TEST_F(AllowCommand, KeepsACommentedFileAndReportsHostsAlreadyThere) {
    const std::string before =
        "# demo policy\n[env]\npython = \"3.12\"  # pinned\n\n[run]\nnet = [\"a.example.com\"]  # the API\n\n"
        "[run.fs]\nread = [\"/data\"]  # inputs\n";
    write_file(config, before);
    // The file is trusted first, because without a baseline allow refuses, as the untrusted-policy
    // test shows.
    ASSERT_EQ(run_tarn("trust", root).status, 0);
    // b.example.com is given twice and a.example.com is already present. So added holds one b,
    // already_present lists a and the second b, and net is the resulting list in order.
    auto allowed = run_tarn("--json allow b.example.com a.example.com b.example.com", root);
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, "{\n  \"config\": \"" + config.string() +
                               "\",\n  \"added\": [\n    \"b.example.com\"\n  ],\n"
                               "  \"already_present\": [\n    \"a.example.com\",\n    \"b.example.com\"\n  ],\n"
                               "  \"net\": [\n    \"a.example.com\",\n    \"b.example.com\"\n  ],\n"
                               "  \"warnings\": []\n}\n");
    // Only the net value changes; the comment after it on the same line and every other line stay.
    EXPECT_EQ(slurp(config),
              "# demo policy\n[env]\npython = \"3.12\"  # pinned\n\n[run]\n"
              "net = [\"a.example.com\", \"b.example.com\"]  # the API\n\n[run.fs]\nread = [\"/data\"]  # inputs\n");
    EXPECT_EQ(run_tarn("trust", root).out, nothing_to_accept);

    auto again = run_tarn("allow a.example.com", root);
    // Adding nothing still reports the whole allowed list.
    EXPECT_EQ(again.out, "already allowed: a.example.com\nthe run phase may now reach: a.example.com, b.example.com\n");
}

TEST_F(AllowCommand, InvalidHostIsRefusedByNameAndNothingChanges) {
    auto refused = run_tarn("allow good.example.com 'bad_host!'", root);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("that is not a host tarn can allow"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("'bad_host!' is not a hostname"), std::string::npos) << refused.err;
    // Every host is checked before anything is written, so the valid one is not written either and
    // no file is created.
    EXPECT_FALSE(stdfs::exists(config));
}

// A cloned repository's tarn.toml hides a terminal escape after a bracketed
// host: tarn refuses the file, shows the entry sanitised, and writes nothing.
TEST_F(AllowCommand, EscapeSequenceAfterABracketedHostIsRefused) {
    // The TOML escapes decode to control bytes inside the host. The message shows only the part
    // before them, and no ESC byte reaches standard error.
    const std::string before = "[run]\nnet = [\"[a:b]\\u001b]0;x\\u0007\\u001b[2J\"]\n";
    write_file(config, before);
    auto refused = run_tarn("allow api.example.com", root);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("'[a:b]' is not a hostname"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
    EXPECT_EQ(slurp(config), before);
}

TEST_F(AllowCommand, UnrestrictedNetIsLeftAlone) {
    const std::string before = "[run]\nnet = \"host\"  # anything\n";
    write_file(config, before);
    ASSERT_EQ(run_tarn("trust", root).status, 0);
    auto allowed = run_tarn("allow api.example.com", root);
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    // The warning wraps, with the continuation aligned under the text that follows "warning: ".
    EXPECT_EQ(allowed.err,
              "warning: [run] net = \"host\" is already unrestricted, so nothing was added. Remove\n"
              "         it first if you want an allowlist.\n");
    EXPECT_EQ(allowed.out, "the run phase may now reach: host\n");
    // The file is left exactly as it was.
    EXPECT_EQ(slurp(config), before);
}

TEST_F(AllowCommand, UntrustedPolicyIsRefusedBeforeAnyEdit) {
    const std::string before = "[run]\nnet = [\"a.example.com\"]\n";
    write_file(config, before);
    auto refused = run_tarn("allow b.example.com", root);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("tarn has not seen this project before"), std::string::npos) << refused.err;
    // Without a recorded baseline the edit is refused, and the file is unchanged.
    EXPECT_EQ(slurp(config), before);
}

TEST_F(AllowCommand, SymlinkedConfigIsRefusedAndItsTargetUntouched) {
    const auto target = root.parent_path() / "elsewhere.toml";
    write_file(target, "# not the project's\n");
    stdfs::create_symlink(target, config);
    auto refused = run_tarn("allow api.example.com", root);
    EXPECT_EQ(refused.status, 2);
    // The link is refused by name, its target keeps its text, and the link is not replaced by a
    // regular file.
    EXPECT_NE(refused.err.find("symbolic link"), std::string::npos) << refused.err;
    EXPECT_EQ(slurp(target), "# not the project's\n");
    EXPECT_TRUE(stdfs::is_symlink(config));
}

// The edit replaces tarn.toml whole or not at all: tarn killed mid-write
// (here by a file-size limit below the new file's size) leaves the user's
// file as it was. The control shows the same command writing without it.
TEST_F(AllowCommand, ACrashWhileWritingLeavesTheFileWhole) {
    std::string before = "[run]\nnet = [\"a.example.com\"]\n";
    // Each comment line is 51 bytes, so the file is 20,430 bytes, well over the 8,192 the limit
    // below allows.
    for (int line = 0; line < 400; ++line) before += "# a long comment the user keeps in the policy file\n";
    write_file(config, before);
    ASSERT_EQ(run_tarn("trust", root).status, 0);
    // Runs tarn through a shell so that ulimit -f applies only to that shell and tarn. Output is
    // discarded, and the raw status from std::system is returned.
    const auto allow_under = [&](const std::string& limit) {
        const auto cmd = "cd '" + root.string() + "' && ulimit -f " + limit + " && " + test::tarn_binary() +
                         " allow b.example.com >/dev/null 2>&1";
        return std::system(cmd.c_str());
    };
    // 16 blocks of 512 bytes: less than the new file. The kernel kills tarn
    // in the middle of writing it; what it had written is only a temporary.
    const int crashed = allow_under("16");
    // The shell reports a child killed by a signal as 128 plus the signal's number, so this shows
    // tarn died of SIGXFSZ, not that it exited after a failed write.
    EXPECT_EQ(WEXITSTATUS(crashed), 128 + SIGXFSZ);
    // The old tarn.toml is intact, so the write went to a temporary file rather than into
    // tarn.toml itself.
    EXPECT_EQ(slurp(config), before);
    std::vector<std::string> partial;
    for (const auto& entry : stdfs::directory_iterator(root))
        if (entry.path().filename().string().starts_with(".tarn.toml.")) partial.push_back(entry.path());
    // Exactly one leftover file named .tarn.toml.* exists: the partly written temporary.
    EXPECT_EQ(partial.size(), 1u);
    // Removing it lets the control run start from the same directory contents as the crashed run.
    for (const auto& path : partial) stdfs::remove(path);
    ASSERT_EQ(allow_under("unlimited"), 0);
    EXPECT_NE(slurp(config), before);
    // With no limit the same command replaces the file, so the limit alone caused the earlier
    // failure.
    EXPECT_NE(slurp(config).find("net = [\"a.example.com\", \"b.example.com\"]"), std::string::npos);
}

}  // namespace
}  // namespace tarn
