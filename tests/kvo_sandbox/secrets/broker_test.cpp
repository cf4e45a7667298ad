/*
 * Exercises the secrets broker: resolving a grant's value from an environment variable, a file or
 * a shell command, bounding command output and run time, injecting values into a run as variables
 * or private files, and fingerprinting values with a keyed HMAC so that records hold no secret.
 * The SecretsBrokerTest fixture points TMPDIR at a fresh scratch directory, so files the broker
 * writes land where tests can check their modes and their removal. Most failure cases compare the
 * full message that metadata_of extracts. Many also check that kValue never appears in it, so a
 * fail-closed error cannot carry the secret it refused.
 */
#include "kvo/secrets/broker.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "policy_test_support.h"
#include "run_test_support.h"

namespace kvo::secrets_broker {
namespace {

namespace fs = std::filesystem;
using test::metadata_of;

// Made up for the tests: a marker to look for in messages, not a credential.
const std::string kValue = "not-a-real-secret-7f3a";
// A fixed key of kKeySize bytes, so fingerprints in expected records are the same on every run;
// fp() uses it unless given another key.
const std::vector<unsigned char> kKey(kKeySize, 0x11);

// Arguments map to SecretGrant fields in order: name, source, inject, ttl. A nullopt source makes
// the broker read KVO_SECRET_<name>, as the API_KEY and K cases below rely on.
SecretGrant grant(std::string name, std::optional<std::string> source, std::optional<std::string> inject = {},
                  std::optional<std::string> ttl = {}) {
    return SecretGrant{std::move(name), std::move(source), std::move(inject), std::move(ttl)};
}

// Uses lstat, so a symbolic link reports its own mode rather than its target's. The mask keeps the
// permission, setuid, setgid and sticky bits, and a missing path gives 0.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777U : 0U;
}

// Shorthand so tests can compare a record's fp= field against the fingerprint they expect for a
// value.
std::string fp(std::string_view value, const std::vector<unsigned char>& key = kKey) {
    return fingerprint(key, value);
}

// SIGKILL is delivered asynchronously: give a killed process a moment to go.
bool dies(pid_t pid) {
    // Polls up to 200 times at 25 ms, about five seconds in all; the final check after the loop
    // decides the result.
    for (int i = 0; i < 200 && !test::process_is_dead(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return test::process_is_dead(pid);
}

// A scratch directory under /var/tmp that also serves as TMPDIR, so secret
// files land where the test can see them.
class SecretsBrokerTest : public ::testing::Test {
protected:
    // Creates the tmp directory up front, because tmpdir_ already points TMPDIR at it and the
    // broker writes secret files there.
    SecretsBrokerTest() { fs::create_directory(tmp()); }

    fs::path tmp() const { return dir_.path() / "tmp"; }
    fs::path file_with(const std::string& name, const std::string& content) const {
        test::write_text(dir_.path() / name, content);
        return dir_.path() / name;
    }
    // Tests use this to prove that the broker left nothing behind, whether it succeeded or failed.
    bool tmp_is_empty() const { return fs::is_empty(tmp()); }

    // dir_ must stay declared before tmpdir_: members initialize in declaration order, and
    // tmpdir_'s initializer reads dir_.path().
    test::TempDir dir_;
    test::ScopedEnv tmpdir_{"TMPDIR", (dir_.path() / "tmp").string()};
};

TEST_F(SecretsBrokerTest, ResolvesEachSourceKind) {
    const test::ScopedEnv named("KVO_TEST_TOKEN", kValue + "\n");
    const test::ScopedEnv defaulted("KVO_SECRET_API_KEY", kValue);
    const auto file = file_with("token", kValue + "\r\n");
    struct Case {
        SecretGrant grant;
        std::string expected;
    };
    // An env value keeps its trailing newline, while file and command values lose a trailing
    // "\r\n". An invalid byte in command output comes back as the UTF-8 replacement character, not
    // as an error.
    const std::vector<Case> cases{
        {grant("T", "env:KVO_TEST_TOKEN"), kValue + "\n"},  // a variable is used exactly as set
        {grant("API_KEY", std::nullopt), kValue},
        {grant("T", "file:" + file.string()), kValue},
        {grant("T", "command:printf '" + kValue + "\\r\\n'"), kValue},
        {grant("T", "command:printf 'a\\377b'"), "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& c : cases) {
        // Commands are allowed here, and the empty list means no writable roots restrict file
        // sources.
        const auto value = resolve_value(c.grant, /*allow_command_extractors=*/true, {});
        ASSERT_TRUE(value.has_value()) << c.grant.source.value_or("") << ": " << value.error().display();
        EXPECT_EQ(*value, c.expected) << c.grant.source.value_or("");
    }
}

TEST_F(SecretsBrokerTest, RefusesSourcesThatDoNotResolve) {
    const test::ScopedEnv unset("KVO_TEST_UNSET", std::nullopt);
    const test::ScopedEnv default_unset("KVO_SECRET_K", std::nullopt);
    const test::ScopedEnv empty("KVO_TEST_EMPTY", "");
    const auto missing = (dir_.path() / "missing").string();
    const auto blank = file_with("blank", "\n\n").string();
    const auto binary = file_with("binary", "a\xff").string();
    struct Case {
        std::string source;
        bool allow_commands;
        std::string expected;
    };
    // Unlike command output, a file holding invalid UTF-8 is refused. A file of only newlines
    // trims to empty and is refused. Prefixes are case-sensitive, so "Env:X" is unsupported. A
    // command killed by a signal reports "exited signal", not a number.
    const std::vector<Case> cases{
        {"env:KVO_TEST_UNSET", true, "secret grant 'K': host env var 'KVO_TEST_UNSET' is not set (fail-closed)"},
        {"", true, "secret grant 'K': host env var 'KVO_SECRET_K' is not set (fail-closed)"},
        {"env:KVO_TEST_EMPTY", true,
         "secret grant 'K': source 'env:KVO_TEST_EMPTY' resolved to an empty value (fail-closed)"},
        {"file:" + missing, true,
         "secret grant 'K': cannot read source file '" + missing +
             "': No such file or directory (os error 2) (fail-closed)"},
        {"file:" + binary, true,
         "secret grant 'K': cannot read source file '" + binary +
             "': stream did not contain valid UTF-8 (fail-closed)"},
        {"file:" + blank, true,
         "secret grant 'K': source 'file:" + blank + "' resolved to an empty value (fail-closed)"},
        {"command:echo x", false,
         "secret grant 'K': a command: extractor runs host-side code outside the sandbox and is refused unless the "
         "profile sets `allow_command_extractors = true` (fail-closed)"},
        {"command:exit 3", true, "secret grant 'K': command extractor exited 3 (fail-closed)"},
        {"command:kill -9 $$", true, "secret grant 'K': command extractor exited signal (fail-closed)"},
        {"command:true", true, "secret grant 'K': source 'command:true' resolved to an empty value (fail-closed)"},
        {"Env:X", true, "secret grant 'K': unsupported source 'Env:X' (use env:, file:, or command:)"},
    };
    for (const auto& c : cases) {
        // An empty case string becomes nullopt, so the grant has no source and falls back to
        // KVO_SECRET_K.
        const auto source = c.source.empty() ? std::nullopt : std::optional(c.source);
        EXPECT_EQ(metadata_of(resolve_value(grant("K", source), c.allow_commands, {})), c.expected) << c.source;
    }
}

// A file source is read only where no box could have swapped it: outside
// every writable root, a regular file of bounded size, never through a link
// at its last component, never waiting on a FIFO.
TEST_F(SecretsBrokerTest, FileSourcesAreRegularFilesOutsideEveryBox) {
    const auto key = file_with("id_ed25519", kValue);  // another of the user's files
    const auto box = dir_.path() / "project";
    const auto in_box = box / "token";
    fs::create_directory(box);
    test::write_text(in_box, kValue);
    // "alias" links to the box, so a path through it has to be resolved before the inside-the-box
    // check can catch it.
    fs::create_directory_symlink(box, dir_.path() / "alias");
    const auto keys = dir_.path() / "real-keys";
    fs::create_directory(keys);
    test::write_text(keys / "token", kValue);
    // "keys" links to a directory outside the box. A read through it must still succeed, because
    // only a link at the last component is refused.
    fs::create_directory_symlink(keys, dir_.path() / "keys");
    fs::create_symlink(key, dir_.path() / "link");
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
    // Exactly kFileSourceCap bytes is accepted; one more byte is refused.
    const auto at_cap = file_with("at-cap", std::string(kFileSourceCap, 'a'));
    const auto over_cap = file_with("over-cap", std::string(kFileSourceCap + 1, 'a'));
    const std::vector<BoxWritable> writable{{box, "the project directory"}};
    // Commands are disallowed, since only file sources are under test; roots lists the writable
    // boxes a source must lie outside.
    const auto read = [&](const fs::path& path, const std::vector<BoxWritable>& roots) {
        return resolve_value(grant("K", "file:" + path.string()), false, roots);
    };

    for (const auto& [path, value] : std::vector<std::pair<fs::path, std::string>>{
             {key, kValue},
             {dir_.path() / "keys" / "token", kValue},  // a link among the directories is resolved
             {at_cap, std::string(kFileSourceCap, 'a')}}) {
        const auto got = read(path, writable);
        ASSERT_TRUE(got.has_value()) << path << ": " << got.error().display();
        EXPECT_EQ(*got, value) << path;
    }

    const auto shown = [](const fs::path& path) { return "secret grant 'K': source file '" + path.string() + "' "; };
    const auto inside = "lies inside the project directory (" + box.string() +
                        "), where code in that box can replace it between runs. It was not read.";
    struct Case {
        fs::path path;
        std::vector<BoxWritable> roots;
        std::string expected;  // the start of the message
    };
    // Reading through the alias reports the resolved in_box path. When the root itself is given
    // through the alias, the match still holds, and the message shows the root as it was given.
    const std::vector<Case> cases{
        {in_box, writable, shown(in_box) + inside},
        {dir_.path() / "alias" / "token", writable, shown(in_box) + inside},
        {in_box, {{dir_.path() / "alias", "the project directory"}},
         shown(in_box) + "lies inside the project directory (" + (dir_.path() / "alias").string() + ")"},
        {dir_.path() / "link", {},
         shown(dir_.path() / "link") + "is a symbolic link. Secret files are opened without following links"},
        {dir_.path() / "fifo", {}, shown(dir_.path() / "fifo") + "is a FIFO, not a regular file."},
        {"/dev/null", {}, shown("/dev/null") + "is a device, not a regular file."},
        {keys, {}, shown(keys) + "is a directory, not a regular file."},
        {over_cap, {}, shown(over_cap) + "holds more than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        const auto message = metadata_of(read(c.path, c.roots));
        // rfind at position 0 checks a prefix only, because several messages go on past the
        // expected start.
        EXPECT_EQ(message.rfind(c.expected, 0), 0u) << message;
        EXPECT_TRUE(message.ends_with(" (fail-closed)")) << message;
        EXPECT_EQ(message.find(kValue), std::string::npos) << message;
    }
}

TEST(RunCommandBounded, CapsTheOutput) {
    // Exactly kCommandOutputCap bytes of output passes unchanged, and the cap is 1048576 bytes.
    const auto at_cap = run_command_bounded("BIG", "head -c 1048576 /dev/zero | tr '\\0' a");
    ASSERT_TRUE(at_cap.has_value()) << at_cap.error().display();
    EXPECT_EQ(*at_cap, std::string(kCommandOutputCap, 'a'));
    // Refused although it exits 0.
    EXPECT_EQ(metadata_of(run_command_bounded("BIG", "head -c 1048577 /dev/zero")),
              "secret grant 'BIG': command extractor produced more than 1048576 bytes (fail-closed)");
}

// The three commands run at once under std::async, so their ten-second limits overlap instead of
// adding up to thirty seconds.
TEST(RunCommandBounded, TimeLimitKillsTheProcessGroup) {
    test::TempDir dir;
    const auto pid_file = [&](int i) { return dir.path() / std::to_string(i); };
    const std::vector<std::string> commands{
        // Sleeps past the limit, with a child of its own.
        "sleep 600 & echo $! > '" + pid_file(0).string() + "'; wait",
        // Exits at once, but a background child holds the output open.
        "echo " + kValue + "; sleep 600 & echo $! > '" + pid_file(1).string() + "'",
        // As above, from a session of its own that a group kill cannot reach.
        "echo " + kValue + "; setsid sleep 600 & echo $! > '" + pid_file(2).string() + "'",
    };
    std::vector<std::future<KvoResult<std::string>>> runs;
    for (const auto& command : commands)
        runs.push_back(std::async(std::launch::async, run_command_bounded, "SLOW", command));
    for (auto& run : runs)
        EXPECT_EQ(metadata_of(run.get()), "secret grant 'SLOW': command extractor exceeded 10s (fail-closed)");
    // Each command writes its background child's pid to a file, so the test can check the child
    // after the extractor has returned.
    const auto pid = [&](int i) { return static_cast<pid_t>(std::stol(test::slurp(pid_file(i)))); };
    // The first two children share the extractor's process group, so the timeout's group kill must
    // reach them. The setsid child is not checked; the test kills it itself so no sleeper outlives
    // the run.
    EXPECT_TRUE(dies(pid(0)));
    EXPECT_TRUE(dies(pid(1)));
    ::kill(pid(2), SIGKILL);
}

// The default source is spelled out as env:KVO_SECRET_API_KEY in the record, which carries a
// fingerprint in place of the value. Env injection creates no file, so TMPDIR stays empty.
TEST_F(SecretsBrokerTest, InjectsAsEnvironmentVariable) {
    const test::ScopedEnv host("KVO_SECRET_API_KEY", kValue);
    const auto out = broker({grant("API_KEY", std::nullopt)}, {}, false, false, kKey);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->environment, (EnvPairs{{"API_KEY", kValue}}));
    EXPECT_EQ(out->values, std::vector<std::string>{kValue});
    ASSERT_EQ(out->records.size(), 1u);
    EXPECT_EQ(out->records[0].detail(), "grant=API_KEY source=env:KVO_SECRET_API_KEY inject=env fp=" + fp(kValue));
    EXPECT_TRUE(out->files.paths().empty());
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SecretsBrokerTest, InjectsAsPrivateFileDeletedWithTheResult) {
    const test::ScopedEnv host("KVO_TEST_TOKEN", kValue);
    fs::path file;
    {
        // Arguments after the grants are the writable roots, whether file injection is allowed,
        // another flag, and the fingerprint key.
        const auto out = broker({grant("TOKEN", "env:KVO_TEST_TOKEN", "file", "1h")}, {}, true, false, kKey);
        ASSERT_TRUE(out.has_value()) << out.error().display();
        ASSERT_EQ(out->files.paths().size(), 1u);
        // The file is named after the grant and sits in a per-run 0700 directory directly under
        // TMPDIR. The variable TOKEN_FILE, the grant name plus _FILE, holds its path.
        file = out->files.paths()[0];
        EXPECT_EQ(out->environment, (EnvPairs{{"TOKEN_FILE", file.string()}}));
        EXPECT_EQ(test::slurp(file), kValue);
        EXPECT_EQ(mode_of(file), 0600U);
        EXPECT_EQ(file.filename(), "TOKEN");
        EXPECT_EQ(file.parent_path().parent_path(), tmp());
        EXPECT_EQ(mode_of(file.parent_path()), 0700U);
        EXPECT_EQ(out->records[0].detail(),
                  "grant=TOKEN source=env:KVO_TEST_TOKEN inject=file ttl=1h fp=" + fp(kValue));
    }
    // Leaving the scope destroys the result, which removes the file and its directory;
    // tmp_is_empty confirms that the directory is gone too.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SecretsBrokerTest, RefusesFileInjectionAndLeavesNoFiles) {
    const test::ScopedEnv host("KVO_TEST_TOKEN", kValue);
    const test::ScopedEnv unset("KVO_SECRET_LATER", std::nullopt);
    const auto file_grant = grant("TOKEN", "env:KVO_TEST_TOKEN", "file");
    struct Case {
        std::vector<SecretGrant> grants;
        bool allow_file_inject;
        std::string expected;
    };
    // Inject values are case-sensitive like sources, and a file name must be one path component.
    // In the last case the first grant's file is already written when LATER fails, and it must
    // still be removed.
    const std::vector<Case> cases{
        {{file_grant}, false,
         "secret grant 'TOKEN': inject=file is supported only on the workspace tier in this build (the file needs a "
         "Landlock grant on process / a bind-mount on container) — use inject=env (fail-closed)"},
        {{grant("TOKEN", "env:KVO_TEST_TOKEN", "File")}, true, "secret grant 'TOKEN': unknown inject 'File'"},
        {{grant("../TOKEN", "env:KVO_TEST_TOKEN", "file")}, true,
         "secret grant '../TOKEN': a secret file name must be a single path component (fail-closed)"},
        // A later failure deletes the file already written.
        {{file_grant, grant("LATER", std::nullopt)}, true,
         "secret grant 'LATER': host env var 'KVO_SECRET_LATER' is not set (fail-closed)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metadata_of(broker(c.grants, {}, c.allow_file_inject, false, kKey)), c.expected);
        EXPECT_TRUE(tmp_is_empty()) << c.expected;
    }
}

// Every case fails after the value has already been read or produced, which is where an error
// message could echo it.
TEST_F(SecretsBrokerTest, NoErrorMessageCarriesTheValue) {
    const test::ScopedEnv host("KVO_TEST_TOKEN", kValue);
    const auto file = file_with("token", kValue + "\xff");
    const std::vector<std::pair<std::vector<SecretGrant>, bool>> cases{
        {{grant("T", "command:echo " + kValue + "; exit 1")}, true},
        {{grant("T", "command:echo " + kValue + "; kill -9 $$")}, true},
        {{grant("T", "command:echo " + kValue + "; head -c 1048576 /dev/zero")}, true},
        {{grant("T", "file:" + file.string())}, true},
        {{grant("T", "env:KVO_TEST_TOKEN", "file")}, false},
        {{grant("T", "env:KVO_TEST_TOKEN", "bogus")}, true},
        // The second file collides with the first: an I/O error naming the path.
        {{grant("T", "env:KVO_TEST_TOKEN", "file"), grant("T", "env:KVO_TEST_TOKEN", "file")}, true},
    };
    for (const auto& [grants, allow_file_inject] : cases) {
        // The fourth argument is true here, unlike the earlier broker tests.
        const auto out = broker(grants, {}, allow_file_inject, true, kKey);
        ASSERT_FALSE(out.has_value()) << grants[0].source.value_or("");
        EXPECT_EQ(out.error().display().find(kValue), std::string::npos) << out.error().display();
    }
}

TEST(GrantRecord, DetailNamesTheTtlOnlyWhenSet) {
    GrantRecord record{"K", "env:KVO_SECRET_K", "env", "fp:0123456789ab", std::nullopt};
    EXPECT_EQ(record.detail(), "grant=K source=env:KVO_SECRET_K inject=env fp=fp:0123456789ab");
    record.ttl = "30m";
    EXPECT_EQ(record.detail(), "grant=K source=env:KVO_SECRET_K inject=env ttl=30m fp=fp:0123456789ab");
}

// The expected strings keep "fp:" plus the first 12 hex digits of the HMAC-SHA256, that is 48 bits
// of the tag.
TEST(Fingerprint, IsTheTruncatedHmacSha256) {
    // RFC 4231, test case 1.
    const std::vector<unsigned char> key(20, 0x0b);
    EXPECT_EQ(fp("Hi There", key), "fp:b0344c61d8db");
    // Test case 6: a key longer than SHA-256's block is hashed first.
    const std::vector<unsigned char> long_key(131, 0xaa);
    EXPECT_EQ(fp("Test Using Larger Than Block-Size Key - Hash Key First", long_key), "fp:60e431591ee0");
}

// Equal keys and values give equal fingerprints, so records from different runs can be compared;
// changing either one changes the result.
TEST(Fingerprint, IsStablePerKeyAndDiffersAcrossKeysAndValues) {
    const std::vector<unsigned char> other(kKeySize, 0x22);
    EXPECT_EQ(fp(kValue), fp(kValue));
    EXPECT_NE(fp(kValue), fp(kValue, other));
    EXPECT_NE(fp(kValue), fp(kValue + "x"));
}

// The first call creates the key file with mode 0600 and exactly kKeySize bytes. A later call
// reads the same bytes back, and deleting the file makes the next call create a different key.
TEST_F(SecretsBrokerTest, FingerprintKeyIsCreatedPrivateAndReused) {
    const auto path = dir_.path() / kKeyFileName;
    const auto first = fingerprint_key(dir_.path());
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(first->size(), kKeySize);
    EXPECT_EQ(mode_of(path), 0600U);
    EXPECT_EQ(fs::file_size(path), kKeySize);
    const auto again = fingerprint_key(dir_.path());
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(fp(kValue, *again), fp(kValue, *first));
    // A new key changes every fingerprint.
    fs::remove(path);
    const auto fresh = fingerprint_key(dir_.path());
    ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
    EXPECT_NE(fp(kValue, *fresh), fp(kValue, *first));
}

TEST_F(SecretsBrokerTest, FingerprintKeyRefusesAnUntrustworthyFile) {
    const auto path = dir_.path() / kKeyFileName;
    const auto shown = "secrets: fingerprint key '" + path.string() + "' ";
    const auto good_key = file_with("elsewhere", std::string(kKeySize, 'k'));
    struct Case {
        std::function<void()> plant;
        std::string expected;
    };
    // Each planted file is refused: a link even when it points at a well-formed key, anything that
    // is not a regular file, and any size other than kKeySize. In the messages kKeySize is 32, so
    // the two size cases show 31 and 33 bytes.
    const std::vector<Case> cases{
        {[&] { fs::create_symlink(good_key, path); },
         shown + "is a symlink — refusing to read a key through it (fail-closed)"},
        {[&] { fs::create_directory(path); }, shown + "is not a regular file — refusing to use it (fail-closed)"},
        {[&] { ::mkfifo(path.c_str(), 0600); }, shown + "is not a regular file — refusing to use it (fail-closed)"},
        {[&] { test::write_text(path, std::string(kKeySize - 1, 'k')); },
         shown + "holds 31 bytes, not 32 — remove it to start a new key (fingerprints recorded so far will no longer "
                 "match) (fail-closed)"},
        {[&] { test::write_text(path, std::string(kKeySize + 1, 'k')); },
         shown + "holds 33 bytes, not 32 — remove it to start a new key (fingerprints recorded so far will no longer "
                 "match) (fail-closed)"},
    };
    // Each case plants its object, checks the refusal, then removes the object so the next case
    // starts from an empty path.
    for (const auto& c : cases) {
        c.plant();
        EXPECT_EQ(metadata_of(fingerprint_key(dir_.path())), c.expected);
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "the refused file is left alone";
        fs::remove(path);
    }
    // The symlink's target must be unchanged, showing that the refusal neither read nor rewrote
    // the key through the link.
    EXPECT_EQ(test::slurp(good_key), std::string(kKeySize, 'k'));
}

}  // namespace
}  // namespace kvo::secrets_broker
