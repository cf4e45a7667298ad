/*
 * Exercises `Config::load` and the checks beneath it: the TOML guard in `parse_toml`, host-pattern
 * and Python-request validation, and `NetSpec::describe`. Most file-based cases go through
 * `ConfigFile`, which rewrites one temporary tarn.toml per call and turns the `Result` into a
 * comparable string. A successful load becomes "loaded". A config error becomes its message, with
 * the path prefix checked separately. Refusals of non-regular files are read through
 * `refused_what`. The validation table is ordered so that each case also pins which check runs
 * first when several would fail.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tmpdir.h"
#include "base/toml_parse.h"

namespace tarn {
namespace {

namespace stdfs = std::filesystem;

// Owns a temporary directory and a fixed tarn.toml path inside it. `path` is initialised from
// `dir`, so `dir` must stay declared first.
struct ConfigFile {
    test::TmpDir dir;
    stdfs::path path = dir.path() / "tarn.toml";

    Result<Config> load(const std::string& text) {
        // Truncating lets one fixture be reused for many cases without earlier text surviving. The
        // temporary stream is destroyed, and so flushed, before `Config::load` reads the file.
        std::ofstream(path, std::ios::trunc) << text;
        return Config::load(path);
    }
    // The message after "{path}: ", or a note that loading did not fail that way.
    std::string message(const std::string& text) {
        // Returns "loaded" on success, a "not a config error" note for any other error kind, and
        // otherwise the bare message. It also checks that the displayed form is exactly "{path}: "
        // followed by that message.
        auto config = load(text);
        if (config) return "loaded";
        const auto* e = config.error().as<TarnError::Config>();
        if (e == nullptr) return "not a config error: " + config.error().display();
        EXPECT_EQ(config.error().display(), path.string() + ": " + e->message);
        return e->message;
    }
};

// Mirrors `message` for `TarnError::Refused`, returning its `what` text so tests can compare the
// whole refusal sentence.
std::string refused_what(const Result<Config>& r) {
    if (r) return "loaded";
    const auto* e = r.error().as<TarnError::Refused>();
    return e ? e->what : "not refused: " + r.error().display();
}

TEST(ConfigLoad, MissingOrEmptyFileGivesTheTightestDefaults) {
    ConfigFile f;
    // The missing case runs first. The second iteration creates the empty file and never removes
    // it, so this order cannot be swapped.
    for (bool exists : {false, true}) {
        if (exists) std::ofstream(f.path) << "";
        auto config = Config::load(f.path);
        ASSERT_TRUE(config) << config.error().display();
        EXPECT_EQ(config->run.net.describe(), "deny (no network)");
        EXPECT_EQ(config->install.net, InstallNet::Registries);
        EXPECT_EQ(config->install.cache, CacheScope::Project);
        EXPECT_FALSE(config->install.project_writable);
        EXPECT_TRUE(config->run.fs.write.empty());
        EXPECT_TRUE(config->secrets.empty());
    }
}

TEST(ConfigLoad, ReadsEveryKey) {
    ConfigFile f;
    auto config = f.load(R"(
[env]
python = "3.13"
isolation = "container"
image = "python:3.13"
uv = "~/bin/uv"
allow-command-secrets = true
[install]
extra-indexes = ["pypi.example.com"]
net = "host"
cache = "shared"
read = ["~/data"]
project-writable = true
[install.resources]
mem = "16G"
procs = 64
[run]
net = ["api.example.com", "*.example.org:443"]
[run.fs]
read = ["/opt/data"]
write = ["/tmp/out"]
[run.env]
pass = ["AWS_REGION"]
[run.resources]
wall = "none"
fsize = "1G"
cpu = "10m"
[secrets.ZED]
source = "command:pass show zed"
[secrets.ALPHA]
inject = "file"
phases = ["run"]
)");
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->env.uv, "~/bin/uv");
    EXPECT_TRUE(config->env.allow_command_secrets);
    EXPECT_EQ(config->install.net, InstallNet::Host);
    EXPECT_EQ(config->install.cache, CacheScope::Shared);
    EXPECT_EQ(config->install.resources.procs, 64u);
    EXPECT_EQ(config->run.net.describe(), "allowlist: api.example.com, *.example.org:443");
    EXPECT_EQ(config->run.env.pass, std::vector<std::string>{"AWS_REGION"});
    EXPECT_EQ(config->run.resources.cpu, "10m");
    std::vector<std::string> names;
    for (const auto& [name, s] : config->secrets) names.push_back(name);
    // ZED is written before ALPHA in the text, so the sorted result shows the container orders by
    // name bytes, not by insertion.
    EXPECT_EQ(names, (std::vector<std::string>{"ALPHA", "ZED"}));  // byte order, not file order
    EXPECT_EQ(config->secrets["ALPHA"].phases, std::vector<std::string>{"run"});
}

TEST(NetSpec, Describe) {
    EXPECT_EQ(NetSpec{NetWord::Host}.describe(), "host (UNRESTRICTED)");
    EXPECT_EQ(NetSpec{std::vector<std::string>{}}.describe(), "deny (empty allowlist)");
    const std::vector<std::string> hosts{"a.b", "c.d"};
    EXPECT_EQ(NetSpec{hosts}.describe(), "allowlist: a.b, c.d");
    // The entries come from the project's file and reach the terminal.
    const std::vector<std::string> hostile{"a.b\x1b]0;x\x07\x1b[2J", "c\n.d"};
    EXPECT_EQ(NetSpec{hostile}.describe(), "allowlist: a.b, c.d");
}

// Every validation message, reached from a tarn.toml, in the checking order.
TEST(ConfigValidate, EveryMessageFromAFile) {
    // One character over the limit. `PythonRequest.Cases` shows that 64 characters are still
    // accepted, so the boundary sits between 64 and 65.
    const std::string digits65(65, '9');
    struct Case {
        std::string toml, message;
    };
    // Several "loaded" cases show that values are trimmed and case-folded before checking: "  AuTo
    // " for isolation, a trailing space after a Python version, and "NONE" for wall. The mem/wall
    // pair shows mem is checked before wall within one table. The phases case names only the
    // offending entry, not the whole list.
    const std::vector<Case> cases = {
        {"[env]\nisolation = \"  AuTo \"", "loaded"},
        {"[env]\nisolation = \"workspace\"",
         "[env] isolation = \"workspace\" applies no confinement at all. tarn has no unconfined execution path — use "
         "\"process\" or stronger, or plain uv if you do not want a boundary."},
        {"[env]\nisolation = \"jail\"",
         "[env] isolation: Metadata error: unknown isolation claim 'jail' (expected "
         "workspace|process|supervised|container|hardened-container|microvm)"},
        {"[env]\npython = \"3.13+local \"", "loaded"},
        {"[env]\npython = \"  \"", "[env] python: is empty"},
        {"[env]\npython = \"" + digits65 + "\"", "[env] python: is implausibly long for a version"},
        {"[env]\npython = \"-3.13\"",
         "[env] python: '-3.13' is not a version number. tarn only accepts requests beginning with a digit (e.g. "
         "3.13, 3.13.2), because this value becomes an argument to uv and a leading '-' would be read as a flag."},
        {"[env]\npython = \"3.13/x\"", "[env] python: '3.13/x' contains characters a version does not"},
        {"[secrets.TOKEN]\nsource = \"command:cat key\"",
         "[secrets.TOKEN] uses a command: source, which runs on the host OUTSIDE the sandbox with your full "
         "environment. Set [env] allow-command-secrets = true to permit that, or use env:/file: instead "
         "(fail-closed)."},
        {"[env]\nallow-command-secrets = true\n[secrets.TOKEN]\nsource = \"command:cat key\"", "loaded"},
        {"[secrets.MY-TOKEN]\nsource = \"env:X\"",
         "[secrets.MY-TOKEN] is not a usable name — it becomes an environment variable, so use ASCII letters, digits "
         "and '_'"},
        {"[secrets.TOKEN]\nphases = [\"run\", \"install\"]",
         "[secrets.TOKEN] phases = [\"install\"] is not allowed. A secret may reach \"run\" and \"shell\" only — "
         "never the install phase, where a dependency's build backend would see it."},
        {"[run.resources]\nwall = \"NONE\"", "loaded"},
        {"[run.resources]\nwall = \"10M\"",
         "[run.resources] wall: Metadata error: invalid resources.wall '10M' (expected e.g. \"30m\", \"90s\")"},
        {"[run.resources]\nmem = \"lots\"\nwall = \"10M\"",
         "[run.resources] mem: Metadata error: invalid resources.mem 'lots' (expected e.g. \"4G\", \"512M\")"},
        {"[run.resources]\nfsize = \"1x\"",
         "[run.resources] fsize: Metadata error: invalid resources.mem '1x' (expected e.g. \"4G\", \"512M\")"},
        {"[run.resources]\ncpu = \"1d\"",
         "[run.resources] cpu: Metadata error: invalid resources.wall '1d' (expected e.g. \"30m\", \"90s\")"},
        {"[install.resources]\nmem = \"4GB\"",
         "[install.resources] mem: Metadata error: invalid resources.mem '4GB' (expected e.g. \"4G\", \"512M\")"},
        {"[install]\nextra-indexes = [\"\"]", "an empty host entry allowlists nothing and reads as though it did"},
        {"[run]\nnet = [\"ok.example.com\", \"*.com\"]",
         "'*.com' would allowlist an entire top-level domain — use a wildcard with at least two labels, e.g. "
         "'*.com.example'"},
        {"[install]\nextra-indexes = [\"idx.example.com:99999\"]",
         "'idx.example.com:99999': '99999' is not a port number"},
        {"[run]\nnet = [\"[::1\"]", "'[::1' opens a bracket it never closes"},
        {"[run]\nnet = [\"[example.com]:443\"]", "'[example.com]:443' names no host"},
        // A cloned repository's escape sequence after a bracketed host.
        {"[run]\nnet = [\"[a:b]\\u001b]0;x\\u0007\\u001b[2J\"]", "'[a:b]' is not a hostname"},
        {"[run]\nnet = [\"a b.example.com\"]", "'a b.example.com' is not a hostname"},
        // The first failing check wins: secrets before resources before hosts.
        {"[secrets.A-B]\n[run]\nnet = [\"\"]",
         "[secrets.A-B] is not a usable name — it becomes an environment variable, so use ASCII letters, digits and "
         "'_'"},
    };
    ConfigFile f;
    // All cases share one file, which `load` truncates each time.
    for (const auto& c : cases) EXPECT_EQ(f.message(c.toml), c.message) << c.toml;
}

TEST(ConfigParse, StrictAndPrefixedWithThePath) {
    struct Case {
        std::string toml, contains;
    };
    const std::vector<Case> cases = {
        {"[run]\nnett = \"host\"", "unknown field `nett` in [run]"},
        {"colour = 1", "unknown field `colour`"},
        {"[run.fs]\nexecute = []", "unknown field `execute` in [run.fs]"},
        {"[install.resources]\ngpu = \"1\"", "unknown field `gpu` in [install.resources]"},
        {"[secrets.A]\nsorce = \"env:X\"", "unknown field `sorce` in [secrets.A]"},
        {"[run]\nnet = \"HOST\"", "[run] net: data did not match any variant of untagged enum NetSpec"},
        {"[run]\nnet = 1", "[run] net: data did not match any variant of untagged enum NetSpec"},
        {"[run]\nnet = [1]", "[run] net: data did not match any variant of untagged enum NetSpec"},
        {"[install]\nnet = \"open\"", "[install] net: unknown variant `open`, expected `registries` or `host`"},
        {"[install]\nproject-writable = \"yes\"", "[install] project-writable: invalid type: a string, expected a boolean"},
        {"[run.resources]\nprocs = -1", "[run.resources] procs: invalid value: integer `-1`"},
        {"[run.fs]\nread = [\"a\", 2]", "[run.fs] read: invalid type: an integer, expected a string"},
        {"run = 3", "run: invalid type: an integer, expected a table"},
        {"[run]\nnet = \"deny\"\nnet = \"host\"", "line 3"},
        {"[run\n", "line 1"},
        {"[)]", "a table header must begin with a key (line 1, column 2)"},
    };
    ConfigFile f;
    for (const auto& c : cases) EXPECT_NE(f.message(c.toml).find(c.contains), std::string::npos) << c.toml;
    // The reader's message reaches the terminal sanitised.
    EXPECT_EQ(f.message("[run]\n\"n\x1b[31mx\" = 1").find('\x1b'), std::string::npos);
}

// An explicit empty list is still an allowlist, so it describes differently from the missing-key
// default of "deny (no network)".
TEST(ConfigParse, EmptyNetListIsAnEmptyAllowlist) {
    ConfigFile f;
    auto config = f.load("[run]\nnet = []");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->run.net.describe(), "deny (empty allowlist)");
}

TEST(ConfigLoad, RefusesWhatIsNotARegularFileWithoutReadingIt) {
    ConfigFile f;
    auto real = f.dir.path() / "real.toml";
    std::ofstream(real) << "[run]\nnet = \"deny\"\n";
    stdfs::create_symlink(real, f.path);
    // The target is a valid config, so this refusal shows the link itself is rejected and is not
    // followed.
    EXPECT_EQ(refused_what(Config::load(f.path)), f.path.string() + " is a symbolic link");

    stdfs::remove(f.path);
    // Opening a FIFO for reading blocks until a writer appears. The test returning at all shows
    // the file type is checked before any open for reading.
    ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
    EXPECT_EQ(refused_what(Config::load(f.path)), f.path.string() + " is not a regular file");  // did not block

    stdfs::remove(f.path);
    stdfs::create_directory(f.path);
    EXPECT_EQ(refused_what(Config::load(f.path)), f.path.string() + " is not a regular file");

    stdfs::remove(f.path);
    // Creating a device node usually needs privilege. When `mknod` fails, this case is skipped
    // rather than failed.
    if (::mknod(f.path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {  // /dev/null, where permitted
        EXPECT_EQ(refused_what(Config::load(f.path)), f.path.string() + " is not a regular file");
    }

    stdfs::remove(f.path);
    // The comma expression creates an empty file through a temporary stream, then yields the path.
    // 16777217 is 16 × 1024 × 1024 + 1, one byte over 16 MiB, and the message reports the size as
    // 16 MiB.
    stdfs::resize_file((std::ofstream(f.path), f.path), 16777217);
    EXPECT_EQ(refused_what(Config::load(f.path)), f.path.string() + " is 16 MiB, which is too large to be a real one");
}

// toml++ 3.3.0 fails an assertion or reaches an unreachable point on each
// of these (undefined behaviour in a release build): every text tarn reads
// comes from the project, so they are refused before the parser sees them.
TEST(TomlGuard, RefusesWhatTheParserCannotSurvive) {
    const std::string no_key = "a table header must begin with a key";
    const std::string not_ascii = "a non-ASCII character outside a string or comment is not TOML";
    const std::string after_backslash =
        "tarn's TOML reader cannot take a non-ASCII character right after a backslash (and any line breaks) in a "
        "multi-line string; write it as a \\u escape";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[)]", no_key + " (line 1, column 2)"},
        {std::string("[\0", 2), no_key + " (line 1, column 2)"},
        {"[\r", no_key + " (line 1, column 2)"},
        {"x = 1\n[[ .a]]", no_key + " (line 2, column 4)"},
        {"\xEF\xBB\xBF[)]", no_key + " (line 1, column 2)"},  // counted after the byte-order mark
        {"[a\xC3\xA9]", not_ascii + " (line 1, column 3)"},
        {"a = 1 \xC3\xA9", not_ascii + " (line 1, column 7)"},
        {"a = 1'\xC3\xA9'", not_ascii + " (line 1, column 7)"},  // read as one value, quote and all
        {"a = [}", "an array item must be a value, not '}' (line 1, column 6)"},
        {"d = 1979-05-27 0#", "a space and a digit may follow only a date, as its time (line 1, column 16)"},
        {"d = 0989-05" + std::string(120, '_') + "-2- 0.",
         "a space and a digit may follow only a date, as its time (line 1, column 136)"},
        {"n=0989-05" + std::string(117, '_') + "-2- \x1c", "a date cannot contain '_' (line 1, column 3)"},
        {"n=0989-n" + std::string(1, '\0') + std::string(117, '_') + "-1- \x1c", "a date cannot contain '_' (line 1, column 3)"},
        {"d = 1979-05-27Tx7:32:00", "a date's 'T' must be followed by a time (line 1, column 15)"},
        {"a = \"\"\"\\\xC3\xA9\"\"\"", after_backslash + " (line 1, column 9)"},
        // The one refusal of valid TOML: the \u escape says the same.
        {"a = \"\"\"x\\\n  \xC3\xA9\"\"\"", after_backslash + " (line 2, column 3)"},
    };
    // `parse_toml` reports its error as a plain string, so messages compare directly, unlike the
    // `TarnError` values from `Config::load`.
    for (const auto& [text, message] : cases) {
        auto parsed = parse_toml(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), message) << text;
    }
}

// The control: TOML with non-ASCII text, brackets and quotes wherever TOML
// allows them passes the check and parses.
TEST(TomlGuard, PassesValidToml) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"v = \"caf\xC3\xA9 \\\" [x\"  # \xC3\xA9 ] \"", "caf\xC3\xA9 \" [x"},
        {"v = 'caf\xC3\xA9\\'", "caf\xC3\xA9\\"},
        {"v = \"\"\"\nl\xC3\xA9\n\"\"\"\"\"", "l\xC3\xA9\n\"\""},
        {"v = '''\xC3\xA9'''''", "\xC3\xA9''"},
        {"v = \"\"\"a \\\n   b\"\"\"", "a b"},
        {"v = \"\"\"x\\\n  \\u00E9\"\"\"", "x\xC3\xA9"},
        {"\xEF\xBB\xBFv = \"\\u00e9\\\\\"", "\xC3\xA9\\"},
        {"\"k\xC3\xA9y\".x = 1\nv = \"k\"", "k"},
        {"v = 'top'\n[ t . \"\xC3\xA9\" ]\n[[a]]\n[ \"b\" ]\n[c]\nx = 1979-05-27 07:32:00\n"
         "y = 1979-05-27T07:32:00Z\nz = [true, +inf, 0x1F, -1.5e3]",
         "top"},
        {"a = [\n  [1, 2], # \xC3\xA9 [\n  [\"\xC3\xA9\"],\n  { a = \"]\" },\n]\nb = { a = [\"\xC3\xA9\"], b = 'x' }\nv = 'end'",
         "end"},
    };
    for (const auto& [text, value] : cases) {
        auto parsed = parse_toml(text);
        ASSERT_TRUE(parsed) << text << "\n" << parsed.error();
        EXPECT_EQ((*parsed)["v"].value<std::string>(), value) << text;
    }
}

// An empty expected string means accepted, because `value_or("")` maps `nullopt` to "". Ports must
// be 0 to 65535 written as digits: "+443" passes, while "+" alone, "-1", an empty port and "65536"
// fail. Quoted entries have control characters removed, so "ev\ail.com" is shown as "evil.com" and
// still rejected.
TEST(HostPattern, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"*.example.com", ""},
        {"example", ""},
        {" pypi.org ", ""},
        {"example.com:8443", ""},
        {"[::1]:8080", ""},
        {"[fe80::1]", ""},
        {"*.com", "'*.com' would allowlist an entire top-level domain — use a wildcard with at least two labels, e.g. "
                  "'*.com.example'"},
        {".com", "'.com' would allowlist an entire top-level domain — use a wildcard with at least two labels, e.g. "
                 "'*.com.example'"},
        {"example.com:", "'example.com:': '' is not a port number"},
        {"example.com:65536", "'example.com:65536': '65536' is not a port number"},
        {"example.com:+", "'example.com:+': '+' is not a port number"},
        {"example.com:-1", "'example.com:-1': '-1' is not a port number"},
        {"example.com:+443", ""},
        {"[::1", "'[::1' opens a bracket it never closes"},
        {"[a:b]x", "'[a:b]x' is not a hostname"},
        {"[::1]8080", "'[::1]8080' is not a hostname"},
        {"[a:b]\x1b]0;x\x07\x1b[2J", "'[a:b]' is not a hostname"},
        {"[example.com]", "'[example.com]' names no host"},
        {"[]", "'[]' names no host"},
        {"*.", "'*.' names no host"},
        {"...", "'...' names no host"},
        {"exa mple.com", "'exa mple.com' is not a hostname"},
        {"*", "'*' is not a hostname"},
        {"", "an empty host entry allowlists nothing and reads as though it did"},
        {"ev\ail.com", "'evil.com' is not a hostname"},  // quoted sanitised
    };
    for (const auto& [entry, message] : cases)
        EXPECT_EQ(validate_host_pattern(entry).value_or(""), message) << entry;
}

TEST(PythonRequest, Cases) {
    // A trailing space is tolerated here as well, matching the trimmed "3.13+local " case in the
    // validation table.
    for (auto ok : {"3.13", "3.13.2", "3.13+local", "3.13 ", "3"}) EXPECT_EQ(validate_python_request(ok), std::nullopt);
    EXPECT_EQ(*validate_python_request("pypy3"),
              "'pypy3' is not a version number. tarn only accepts requests beginning with a digit (e.g. 3.13, 3.13.2), "
              "because this value becomes an argument to uv and a leading '-' would be read as a flag.");
    EXPECT_EQ(*validate_python_request("3,13"), "'3,13' contains characters a version does not");
    EXPECT_EQ(validate_python_request(std::string(64, '3')), std::nullopt);
}

}  // namespace
}  // namespace tarn
