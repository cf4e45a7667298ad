/*
 * Tests parse_cli, which turns a word list into a Cli holding the global flags and one command
 * record, or into an exit status after writing text to the given out and err streams. parse
 * captures both streams, and command<T> also expects the parse to succeed with a record of type T.
 * The cases cover where options may stand, what belongs to a trailing command line, the early
 * guess at box commands, defaults and repeated options, and which status and stream each usage
 * error, help or version request uses.
 */
#include "cli/cli.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tarn {
namespace {

struct Parse {
    // On failure the error value is the exit status: 2 for usage errors, 0 for help and version.
    tl::expected<Cli, int> cli;
    std::string out, err;
};

Parse parse(std::vector<std::string> args) {
    std::ostringstream out, err;
    auto cli = parse_cli(args, out, err);
    return {std::move(cli), out.str(), err.str()};
}

template <class T>
T command(std::vector<std::string> args) {
    auto p = parse(std::move(args));
    EXPECT_TRUE(p.cli.has_value()) << p.err;
    EXPECT_TRUE(std::holds_alternative<T>(p.cli->command));
    return std::get<T>(p.cli->command);
}

using Words = std::vector<std::string>;

TEST(Cli, TrailingCommandLinesTakeEverythingAfterTheirFirstWord) {
    EXPECT_EQ(command<RunArgs>({"run", "python", "-m", "mymod", "-x"}).argv, (Words{"python", "-m", "mymod", "-x"}));

    // The first --allow-net belongs to tarn. Parsing stops at the first command word, so the later
    // one stays in the command's own arguments.
    auto run = command<RunArgs>({"run", "--allow-net", "h.example", "python", "main.py", "--allow-net", "x"});
    EXPECT_EQ(run.allow_net, Words{"h.example"});
    EXPECT_EQ(run.argv, (Words{"python", "main.py", "--allow-net", "x"}));

    EXPECT_EQ(command<RunArgs>({"run", "--", "-x"}).argv, Words{"-x"});
    EXPECT_EQ(command<RunArgs>({"run", "--agent", "codex", "codex"}).agent, "codex");
    // gpt is not an agent tarn accepts, so this is a usage failure even though the command matches
    // it.
    EXPECT_FALSE(parse({"run", "--agent", "gpt", "gpt"}).cli.has_value());
    EXPECT_EQ(command<RunArgs>({"run", "python", "--json"}).argv, (Words{"python", "--json"}));
    EXPECT_EQ(command<RunArgs>({"run", "python", "--version"}).argv, (Words{"python", "--version"}));

    auto before = command<UvArgs>({"uv", "--in-place", "lock"});
    EXPECT_TRUE(before.in_place);
    EXPECT_EQ(before.args, Words{"lock"});
    // --in-place counts only before uv's arguments; after them it is passed on to uv.
    auto after = command<UvArgs>({"uv", "lock", "--in-place"});
    EXPECT_FALSE(after.in_place);
    EXPECT_EQ(after.args, (Words{"lock", "--in-place"}));

    // -- separates sync's own flags from the words passed through in extra.
    auto sync = command<SyncArgs>({"sync", "--frozen", "--", "--no-dev"});
    EXPECT_TRUE(sync.frozen);
    EXPECT_EQ(sync.extra, Words{"--no-dev"});
    EXPECT_TRUE(command<SyncArgs>({"sync"}).extra.empty());
}

TEST(Cli, GlobalOptionsBeforeOrAfterTheSubcommand) {
    for (Words args : {Words{"--json", "status"}, Words{"status", "--json"}}) {
        auto p = parse(args);
        ASSERT_TRUE(p.cli) << p.err;
        EXPECT_TRUE(p.cli->json);
    }
    for (Words args : {Words{"--project", "/p", "trust"}, Words{"trust", "--project", "/p"}}) {
        auto p = parse(args);
        ASSERT_TRUE(p.cli) << p.err;
        EXPECT_EQ(p.cli->project, std::filesystem::path("/p"));
    }
    // --json after run but before the command word still sets the global flag.
    EXPECT_TRUE(parse({"run", "--json", "python"}).cli->json);
}

// The guess that starts a box's helper early finds the command where the
// parser does: the first word that is no option nor the project's value.
TEST(Cli, BoxCommandsAreNamedBeforeParsing) {
    // Each case pairs a word list with whether it names a box command; status, report, the version
    // flag and no words name none.
    const struct {
        Words args;
        bool box;
    } cases[] = {
        {{"run", "python"}, true},
        {{"--json", "sync"}, true},
        {{"--project", "run", "status"}, false},  // "run" is the project's directory here
        {{"--project=/p", "shell"}, true},
        {{"uv", "pip", "list"}, true},
        {{"status"}, false},
        {{"report", "run"}, false},
        {{"--version"}, false},
        {{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(names_a_box_command(c.args), c.box) << ::testing::PrintToString(c.args);
}

TEST(Cli, ArgumentsReachTheirRecords) {
    // limit defaults to 20, and 0 is accepted as a value.
    EXPECT_EQ(command<ReportArgs>({"report"}).limit, 20u);
    EXPECT_EQ(command<ReportArgs>({"report", "--limit", "0"}).limit, 0u);
    EXPECT_TRUE(command<ReportArgs>({"report", "--suggest"}).suggest);
    EXPECT_EQ(command<ShellArgs>({"shell", "--allow-net", "a", "--allow-net", "b"}).allow_net, (Words{"a", "b"}));

    auto add = command<AddArgs>({"add", "requests", "httpx", "--group", "g", "--dev", "--in-place"});
    EXPECT_EQ(add.packages, (Words{"requests", "httpx"}));
    EXPECT_EQ(add.group, "g");
    EXPECT_TRUE(add.dev && add.in_place);
    EXPECT_TRUE(command<AddArgs>({"add"}).packages.empty());
    EXPECT_EQ(command<AllowArgs>({"allow", "a.example", "b.example:443"}).hosts, (Words{"a.example", "b.example:443"}));

    auto init = command<InitArgs>({"init", "--python", "3.13", "--replace-venv", "--no-sync"});
    EXPECT_EQ(init.python, "3.13");
    EXPECT_TRUE(init.replace_venv && init.no_sync);
    auto gc = command<GcArgs>({"gc", "--prune", "--cache"});
    EXPECT_TRUE(gc.prune && gc.cache);
    EXPECT_TRUE(command<LockArgs>({"lock", "--check"}).check);
    command<StatusArgs>({"status"});
    command<TrustArgs>({"trust"});
    command<DoctorArgs>({"doctor"});
    command<RemoveArgs>({"remove", "x"});
}

TEST(Cli, UsageErrorsExitTwoOnStandardError) {
    // Covers no words, help as a command, a non-numeric or negative limit, a command line or
    // option value left out, an unknown short flag, an unknown subcommand, a single-value option
    // given twice, and version flags after a subcommand.
    for (Words args : {Words{}, Words{"help"}, Words{"help", "run"}, Words{"report", "--limit", "x"},
                       Words{"report", "--limit", "-1"}, Words{"run"}, Words{"uv"}, Words{"run", "--allow-net"},
                       Words{"status", "-j"}, Words{"frobnicate"}, Words{"init", "--python", "3", "--python", "4"},
                       // The version flags belong to the program, not to a subcommand.
                       Words{"status", "--version"}, Words{"status", "-V"}, Words{"run", "--version", "python"},
                       Words{"--json", "trust", "--version"}}) {
        auto p = parse(args);
        ASSERT_FALSE(p.cli) << ::testing::PrintToString(args);
        EXPECT_EQ(p.cli.error(), 2) << ::testing::PrintToString(args);
        // A usage error writes nothing to standard output, so the error text never mixes with a
        // command's normal output.
        EXPECT_TRUE(p.out.empty()) << ::testing::PrintToString(args);
        EXPECT_FALSE(p.err.empty()) << ::testing::PrintToString(args);
    }
}

TEST(Cli, HelpAndVersionExitZeroOnStandardOutput) {
    auto version = parse({"--version"});
    EXPECT_EQ(version.cli.error(), 0);
    // The version goes to standard output with status 0, reported through the error channel as
    // help is.
    EXPECT_EQ(version.out, "0.1.0\n");
    EXPECT_EQ(parse({"-V"}).out, "0.1.0\n");

    auto short_help = parse({"-h"});
    EXPECT_EQ(short_help.cli.error(), 0);
    EXPECT_NE(short_help.out.find("A security boundary for Python environments."), std::string::npos);
    // -h gives the short help without the longer explanation that --help adds.
    EXPECT_EQ(short_help.out.find("OS-level sandbox"), std::string::npos);

    auto long_help = parse({"--help"});
    EXPECT_NE(long_help.out.find("tarn runs uv and your code inside an OS-level sandbox."), std::string::npos);
    EXPECT_NE(long_help.out.find("beyond an optional tarn.toml."), std::string::npos);

    auto run_help = parse({"run", "--help"});
    EXPECT_EQ(run_help.cli.error(), 0);
    EXPECT_NE(run_help.out.find("--allow-net"), std::string::npos);
    EXPECT_NE(run_help.out.find("The command and its arguments"), std::string::npos);
    // Help on a subcommand also exits 0, with its own option list.
    EXPECT_EQ(parse({"gc", "-h"}).cli.error(), 0);
}

}  // namespace
}  // namespace tarn
