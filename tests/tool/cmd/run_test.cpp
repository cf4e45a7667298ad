// tarn run and tarn shell as a user meets them, against a project whose
// managed environment exists.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "managed_project.h"
#include "tarn_binary.h"

// environ is handed unchanged to posix_spawn, so the child inherits this test process's whole
// environment, including variables set by earlier steps.
extern char** environ;

namespace tarn {
namespace {

// Builds a null-terminated argv whose pointers point into the strings' own buffers. args must
// outlive the result and must not be resized while it is in use.
std::vector<char*> c_args(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

using test::Outcome;
using test::slurp;

// The tarn binary with exactly `args` (no shell between), run in `cwd`,
// standard input on /dev/null.
Outcome tarn(std::vector<std::string> args, const stdfs::path& cwd) {
    // stdout and stderr go to files rather than pipes, so waitpid can wait without the child ever
    // blocking on a full pipe.
    test::TmpDir io("/var/tmp");
    const auto out = (io.path() / "out").string(), err = (io.path() / "err").string();
    // argv[0] must be the binary's path, because posix_spawn does no PATH search.
    args.insert(args.begin(), test::tarn_binary());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The non-portable chdir action starts the child in cwd without changing this process's own
    // working directory.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    auto argv = c_args(args);
    // status stays -1 when spawning fails or the child ends by a signal, so either case differs
    // from every real exit code.
    Outcome outcome{-1, {}, {}};
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read only after waitpid, so the files hold the child's complete output.
    outcome.out = slurp(out);
    outcome.err = slurp(err);
    return outcome;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RunTest : public ::testing::Test {
protected:
    // Runs from the project root so that tarn finds the project from its working directory.
    Outcome tarn_here(std::vector<std::string> args) const { return tarn(std::move(args), managed.root()); }
    // Raw receipt text. Tests take it before and after a refused command to prove that nothing was
    // appended.
    std::string receipt_log() const { return slurp(project.state_dir / "receipt.jsonl"); }

    test::ManagedProject managed;
    Project project = managed.open();
};

TEST_F(RunTest, PythonIsTheEnvironmentsInterpreter) {
    auto o = tarn_here({"run", "python", "-c", "import sys; print(sys.executable)"});
    EXPECT_EQ(o.status, 0) << o.err;
    // sys.executable inside the project's venv shows that run resolves python to the environment's
    // interpreter first.
    EXPECT_EQ(o.out, (project.venv_dir() / "bin" / "python").string() + "\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(RunTest, ProgramResolution) {
    // Written and made owner-executable so that ./script.sh resolves relative to the project root,
    // where tarn starts.
    std::ofstream(managed.root() / "script.sh") << "#!/bin/sh\necho script ran\n";
    stdfs::permissions(managed.root() / "script.sh", stdfs::perms::owner_all);
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string out;
    };
    // Three ways of naming a program: a relative path, an absolute path, and a bare name found
    // only on the system PATH.
    for (const auto& c : std::vector<Case>{{{"./script.sh"}, 0, "script ran\n"},
                                          {{"/usr/bin/env", "true"}, 0, ""},
                                          {{"sh", "-c", "echo from the system path"}, 0, "from the system path\n"}}) {
        std::vector<std::string> args{"run"};
        args.insert(args.end(), c.argv.begin(), c.argv.end());
        auto o = tarn_here(args);
        EXPECT_EQ(o.status, c.status) << c.argv[0] << ": " << o.err;
        EXPECT_EQ(o.out, c.out) << c.argv[0];
    }

    // Captured so the refusal of an unknown program can be shown to leave the receipt untouched.
    const auto before = receipt_log();
    auto unknown = tarn_here({"run", "no-such-program-anywhere"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(contains(unknown.err, "`no-such-program-anywhere` is not available in this environment"))
        << unknown.err;
    EXPECT_TRUE(contains(unknown.err, "tarn add no-such-program-anywhere"));
    EXPECT_EQ(receipt_log(), before) << "nothing may run for an unknown program";
}

TEST_F(RunTest, InvalidAllowNetIsRefusedBeforeAnythingRuns) {
    // Two malformed hosts for run and one for shell. Each must exit 2 with an error that starts
    // with the flag's name and suggests the right form.
    for (const auto& args : std::vector<std::vector<std::string>>{{"run", "--allow-net", "not a host", "--", "true"},
                                                                  {"run", "--allow-net", "*.com", "--", "true"},
                                                                  {"shell", "--allow-net", "*.com"}}) {
        auto o = tarn_here(args);
        EXPECT_EQ(o.status, 2) << args[0] << " " << args[2];
        EXPECT_EQ(o.err.rfind("tarn: --allow-net\n", 0), 0u) << o.err;
        EXPECT_TRUE(contains(o.err, "use a hostname like")) << o.err;
    }
    // An empty receipt shows that none of the three refusals started or recorded anything.
    EXPECT_EQ(receipt_log(), "");
}

// A repository made inside the box is moved aside afterwards, so the host's
// next git command in the project runs none of its config.
TEST_F(RunTest, RepositoryMadeInsideIsMovedAside) {
    // The marker lives outside the project, so it is not quarantined along with the repository and
    // its presence reliably shows that the hook ran.
    const auto marker = managed.root().parent_path() / "fsmonitor-ran";
    const auto hook = managed.root() / "hook.sh";
    std::ofstream(hook) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    stdfs::permissions(hook, stdfs::perms::owner_all);
    // core.fsmonitor names a program that git runs during status, which is how the host would
    // execute code planted by the box.
    auto o = tarn_here({"run", "sh", "-c", "git init -q && git config core.fsmonitor " + hook.string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(stdfs::exists(managed.root() / ".git"));
    // Finds the quarantined repository by its fixed prefix, since its suffix is not predictable
    // here.
    stdfs::path aside;
    for (const auto& entry : stdfs::directory_iterator(managed.root()))
        if (entry.path().filename().string().starts_with(".git.tarn-quarantine-")) aside = entry.path();
    ASSERT_FALSE(aside.empty()) << o.err;
    EXPECT_TRUE(contains(o.err, "warning: a git repository appeared at " + (managed.root() / ".git").string()))
        << o.err;
    EXPECT_TRUE(contains(o.err, aside.string())) << o.err;

    const auto git_status = "git -C '" + managed.root().string() + "' status >/dev/null 2>&1";
    // Output is discarded; only whether the marker appears matters.
    std::system(git_status.c_str());
    EXPECT_FALSE(stdfs::exists(marker));
    // The control: left in place, the same repository runs the hook.
    stdfs::rename(aside, managed.root() / ".git");
    std::system(git_status.c_str());
    EXPECT_TRUE(stdfs::exists(marker));
}

TEST_F(RunTest, JsonHasExactlyTheFiveKeysAndTheDigestIsRemembered) {
    auto o = tarn_here({"--json", "run", "sh", "-c", "exit 7"});
    EXPECT_EQ(o.status, 7) << o.err;
    EXPECT_EQ(o.err, "");
    // ordered_json keeps the output's key order, so the collected key list checks both the exact
    // set and the order.
    auto doc = nlohmann::ordered_json::parse(o.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"argv", "tier", "policy_digest", "exit_code", "wall_ms"}));
    EXPECT_EQ(doc["argv"], nlohmann::ordered_json({"sh", "-c", "exit 7"}));
    EXPECT_EQ(doc["tier"], "process");
    EXPECT_EQ(doc["exit_code"], 7);
    // The digest is 64 characters long, and the same value must be stored as run_digest in the
    // project's state.
    EXPECT_EQ(doc["policy_digest"].get<std::string>().size(), 64u);
    EXPECT_EQ(project.load_state().run_digest, doc["policy_digest"].get<std::string>());
}

TEST_F(RunTest, ExitCodesPassThrough) {
    // A shell killed by SIGKILL is expected to surface as status 130, the same code a Ctrl-C gives
    // later in this file.
    for (auto [script, status] : {std::pair{"exit 0", 0}, {"exit 42", 42}, {"kill -KILL $$", 130}}) {
        auto o = tarn_here({"run", "sh", "-c", script});
        EXPECT_EQ(o.status, status) << script << ": " << o.err;
    }
}

TEST_F(RunTest, DeclaredSecretReachesTheBoxButNotTheReceipt) {
    // The secret is sourced from RUN_TEST_TOKEN, and the new config is trusted before anything
    // runs.
    managed.write_config("[secrets.API_TOKEN]\nsource = \"env:RUN_TEST_TOKEN\"\n");
    ASSERT_EQ(tarn_here({"trust"}).status, 0);
    const std::string value = "tok-4f9a1c77e2b0d5";
    managed.state.env.set("RUN_TEST_TOKEN", value);
    // The value is also passed as an extra argument, so it reaches argv as well as the
    // environment. The receipt must still not contain it.
    auto o = tarn_here({"run", "sh", "-c", "echo \"$API_TOKEN\"; echo \"$API_TOKEN\" >&2; exit 1", value});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.out, value + "\n");
    EXPECT_TRUE(contains(o.err, value));
    const auto log = receipt_log();
    // The receipt records the grant's name, its source and a fingerprint, and puts «redacted»
    // where the value appeared.
    EXPECT_TRUE(contains(log, "grant=API_TOKEN source=env:RUN_TEST_TOKEN inject=env fp=fp:")) << log;
    EXPECT_TRUE(contains(log, "«redacted»")) << log;
    EXPECT_FALSE(contains(log, value)) << log;

    // With the source variable unset the secret cannot be resolved. The run must exit 2, name the
    // secret, and append nothing to the receipt.
    managed.state.env.unset("RUN_TEST_TOKEN");
    auto unresolved = tarn_here({"run", "true"});
    EXPECT_EQ(unresolved.status, 2);
    EXPECT_TRUE(contains(unresolved.err, "API_TOKEN")) << unresolved.err;
    EXPECT_EQ(receipt_log(), log) << "a secret that cannot be resolved stops the run before the box starts";
}

// tarn on a pseudo-terminal, as a user at a terminal meets it: what it
// printed, and its status.
struct Session {
    // Everything read from the terminal, including the echo of typed input.
    std::string screen;
    // The exit code, or -1 when the child did not exit normally or could not be started.
    int status = -1;
};

// Reads until `marker` appears, the terminal closes, or a generous guard
// against a hung session passes.
bool read_until(int fd, std::string& screen, const std::string& marker) {
    // Polls in 200 ms slices for at most 60 seconds; reaching the limit returns false.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < guard) {
        // An empty marker never matches, so with one the loop reads until the terminal closes.
        if (!marker.empty() && contains(screen, marker)) return true;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of zero or less means the terminal closed. That counts as success only when
        // waiting for close with an empty marker.
        if (n <= 0) return marker.empty();
        screen.append(buf, static_cast<size_t>(n));
    }
    return false;
}

// Starts tarn with `args` in `cwd`, waits for `marker`, then types `typed`.
Session terminal_session(const stdfs::path& cwd, std::vector<std::string> args, const std::string& marker,
                         const std::string& typed) {
    args.insert(args.begin(), test::tarn_binary());
    // argv points into args, which stays alive until execv or the end of the function.
    auto argv = c_args(args);
    Session session;
    int fd = -1;
    const pid_t pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Runs only in the child. A failed chdir or execv exits with 127, so the parent sees a
        // failed status instead of a second test process.
        if (::chdir(cwd.c_str()) == 0) ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pid < 0) return session;
    bool ended = false;
    // Types only once the marker has appeared, then waits for the terminal to close.
    if (read_until(fd, session.screen, marker)) {
        EXPECT_EQ(::write(fd, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        ended = read_until(fd, session.screen, "");
    }
    // A session that never ended is killed so that waitpid cannot hang. Its status then comes out
    // as -1.
    if (!ended) ::kill(pid, SIGKILL);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    ::close(fd);
    session.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return session;
}

Session shell_session(const stdfs::path& cwd, const std::string& prompt, const std::string& typed) {
    return terminal_session(cwd, {"shell"}, prompt, typed);
}

TEST_F(RunTest, CtrlCEndsTheCommandAndTheRunIsStillRecorded) {
    // \x03 is Ctrl-C. The terminal turns it into SIGINT for the foreground job, and tarn must exit
    // 130 and still append the run's record.
    auto s = terminal_session(managed.root(), {"run", "sh", "-c", "echo started; sleep 30"}, "started", "\x03");
    EXPECT_EQ(s.status, 130) << s.screen;
    const auto log = receipt_log();
    EXPECT_TRUE(contains(log, "\"exit_code\":130")) << log;
}

TEST_F(RunTest, ShellShowsBannerAndPromptAndEndsOnExit) {
    // The prompt is the marker, so the input is typed only once the shell is ready. shell=1 shows
    // that TARN_SHELL is set inside.
    auto s = shell_session(managed.root(), "(tarn:proj) ", "echo shell=$TARN_SHELL\nexit\n");
    EXPECT_EQ(s.status, 0) << s.screen;
    EXPECT_TRUE(contains(s.screen, "tarn shell — process tier, network deny (no network). Git's own files are "
                                   "read-only inside. Type `exit` to leave."))
        << s.screen;
    EXPECT_TRUE(contains(s.screen, "(tarn:proj) " + managed.root().string() + " $ ")) << s.screen;
    EXPECT_TRUE(contains(s.screen, "shell=1")) << s.screen;
    EXPECT_TRUE(contains(receipt_log(), "\"phase\":\"shell\""));

    // The shell's own exit code passes through as tarn's status.
    auto code = shell_session(managed.root(), "(tarn:proj) ", "exit 5\n");
    EXPECT_EQ(code.status, 5) << code.screen;
}

TEST(RunShell, ADirectoryNameNeverRunsAsPartOfThePrompt) {
    // The directory name carries two command substitutions. The expected prompt shows them with
    // the dollar sign and backticks dropped, and the absent files show that neither ran.
    test::ManagedProject managed("p$(touch pwned)`touch pwned2`");
    auto s = shell_session(managed.root(), "(tarn:p(touch pwned)touch pwned2) ", "exit\n");
    EXPECT_EQ(s.status, 0) << s.screen;
    EXPECT_FALSE(stdfs::exists(managed.root() / "pwned"));
    EXPECT_FALSE(stdfs::exists(managed.root() / "pwned2"));
}

}  // namespace
}  // namespace tarn
