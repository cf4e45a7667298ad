// Real confined commands under the process claim, each attack beside a
// control that shows the same probe can succeed. Run as root and as an
// ordinary user (see tests/CMakeLists.txt).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kvo/driver/host_probe.h"
#include "kvo/policy/resolve.h"
#include "kvo/driver/run_driver.h"
#include "kvo/unique_fd.h"

namespace kvo {
namespace {

namespace fs = std::filesystem;

// The probe is built beside the tests (and copied with them).
const std::string& probe() {
    static const std::string path = (fs::read_symlink("/proc/self/exe").parent_path() / "escape_probe").string();
    return path;
}

// Everything lives under /var/tmp: /tmp is readable by every box, and a
// credential inside a granted parent is refused by design.
class Escape : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/var/tmp/tarn-escape-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ / "home";
        work_ = root_ / "work";
        env_dir_ = root_ / "venv";
        for (const auto& d : {home_ / ".ssh", home_ / ".aws", work_, env_dir_}) fs::create_directories(d);
        std::ofstream(home_ / ".ssh" / "id_ed25519") << "PRIVATE KEY\n";
        std::ofstream(home_ / ".aws" / "credentials") << "[default]\n";
        std::ofstream(home_ / ".netrc") << "machine example.com password hunter2\n";
        std::ofstream(work_ / "data.txt") << "project data\n";
        saved_home_ = getenv("HOME") ? getenv("HOME") : "";
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("HOME", saved_home_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    Profile profile(IsolationClaim claim = IsolationClaim::Process) {
        Profile p = Profile::builtin("tarn-run", claim);
        p.fs_read.push_back(env_dir_.string());
        p.fs_read.push_back(fs::path(probe()).parent_path().string());  // the probe itself
        return p;
    }

    KvoResult<ExecOutcome> try_run(const Profile& p, const fs::path& workspace, const std::vector<std::string>& argv) {
        auto policy = resolve(p, probe_host_for(p.isolation), host_tier_probes());
        EXPECT_TRUE(policy) << (policy ? "" : policy.error().display());
        return run_with_env(*policy, workspace, argv, {});
    }

    ExecOutcome run_in(const Profile& p, const fs::path& workspace, const std::vector<std::string>& argv) {
        auto outcome = try_run(p, workspace, argv);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
        return outcome ? *outcome : ExecOutcome{};
    }

    ExecOutcome run(const Profile& p, std::vector<std::string> args) {
        args.insert(args.begin(), probe());
        return run_in(p, work_, args);
    }

    // The probe under the process claim and, as the control, unconfined.
    // Some controls only succeed with root's privileges.
    void expect_blocked(std::vector<std::string> args, bool control_needs_root = false) {
        auto confined = run(profile(), args);
        EXPECT_EQ(confined.exit_code, 1) << ::testing::PrintToString(args) << confined.stdout_bytes
                                         << confined.stderr_bytes;
        if (control_needs_root && ::geteuid() != 0) return;
        auto control = run(profile(IsolationClaim::Workspace), args);
        EXPECT_EQ(control.exit_code, 0) << "control: " << ::testing::PrintToString(args) << control.stdout_bytes;
    }

    void expect_allowed(std::vector<std::string> args) {
        auto confined = run(profile(), args);
        EXPECT_EQ(confined.exit_code, 0) << ::testing::PrintToString(args) << confined.stdout_bytes
                                         << confined.stderr_bytes;
    }

    fs::path root_, home_, work_, env_dir_;
    std::string saved_home_;
};

TEST_F(Escape, CredentialsStayUnreadable) {
    expect_allowed({"read", (work_ / "data.txt").string()});
    for (auto file : {home_ / ".ssh" / "id_ed25519", home_ / ".aws" / "credentials", home_ / ".netrc"}) {
        expect_blocked({"read", file.string()});
        // A link in the workspace is judged where it really points.
        auto link = work_ / ("link-" + file.filename().string());
        fs::create_symlink(file, link);
        expect_blocked({"read", link.string()});
    }
}

TEST_F(Escape, WritesStayInsideTheGrants) {
    expect_allowed({"write", (work_ / "new.txt").string()});
    std::ofstream(env_dir_ / "pyvenv.cfg") << "home = /usr/bin\n";
    expect_allowed({"read", (env_dir_ / "pyvenv.cfg").string()});
    // Named per process: the root and ordinary-user runs of these tests may
    // run at once, and one must not meet the other's control file.
    const std::string pid = std::to_string(getpid());
    auto in_tmp = fs::path("/tmp/tarn-escape-" + pid);
    for (auto target : {home_ / "planted", in_tmp, env_dir_ / "site.py"}) expect_blocked({"write", target.string()});
    std::error_code ec;
    fs::remove(in_tmp, ec);
    for (auto target : {fs::path("/etc/tarn-escape-write-" + pid), fs::path("/usr/tarn-escape-write-" + pid)}) {
        expect_blocked({"write", target.string()}, true);
        fs::remove(target, ec);
    }
}

TEST_F(Escape, NoNetworkUnderDeny) {
    // A listener on the host's loopback: reachable from the host, not from the box.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    expect_blocked({"tcp", "127.0.0.1", std::to_string(ntohs(addr.sin_port))});

    auto outside_tcp = run(profile(), {"tcp", "1.1.1.1", "80"});
    EXPECT_EQ(outside_tcp.exit_code, 1);
    auto outside_udp = run(profile(), {"udp", "1.1.1.1", "53"});
    EXPECT_EQ(outside_udp.exit_code, 1);
}

TEST_F(Escape, OnlyIpSocketFamilies) {
    expect_allowed({"udp", "127.0.0.1", "9"});  // the box's own loopback is up
    expect_blocked({"netlink"});
    expect_blocked({"packet"}, true);
    auto raw = run(profile(), {"raw"});
    EXPECT_EQ(raw.exit_code, 1);  // no capability for raw sockets, even as root
}

TEST_F(Escape, HostUnixSocketsUnreachable) {
    auto path = work_ / "host.sock";
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server.get(), 8), 0);
    expect_blocked({"unix", path.string()});

    std::string name = "tarn-escape-" + std::to_string(getpid());
    UniqueFd abstract(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un abs{};
    abs.sun_family = AF_UNIX;
    std::memcpy(abs.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(abstract.get(), reinterpret_cast<sockaddr*>(&abs),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ASSERT_EQ(::listen(abstract.get(), 8), 0);
    expect_blocked({"abstract", name});

    // Asked for, UNIX sockets work; the abstract namespace stays the box's own.
    Profile with_unix = profile();
    with_unix.unix_sockets = true;
    EXPECT_EQ(run(with_unix, {"unix", path.string()}).exit_code, 0);
    EXPECT_EQ(run(with_unix, {"abstract", name}).exit_code, 1);
}

TEST_F(Escape, OtherProcessesInvisible) {
    pid_t me = ::getpid();
    expect_blocked({"read", "/proc/" + std::to_string(me) + "/cmdline"});
    expect_blocked({"read", "/proc/" + std::to_string(me) + "/environ"});
    expect_blocked({"kill", std::to_string(me)});
    expect_allowed({"read", "/proc/self/cmdline"});
}

TEST_F(Escape, KernelInterfacesClosed) {
    expect_blocked({"ptrace"});
    auto unshare = run(profile(), {"unshare-user"});
    EXPECT_EQ(unshare.exit_code, 1);
    EXPECT_EQ(unshare.stdout_bytes, "errno 1\n");
}

TEST_F(Escape, OtherTerminalsUnreachable) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd m(master), s(slave);
    char name[64];
    ASSERT_EQ(::ttyname_r(slave, name, sizeof name), 0);
    expect_blocked({"open", name});
}

TEST_F(Escape, TerminalInjectionRefused) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    UniqueFd m(master), s(slave), saved_stdin(::dup(0));
    // An interactive session owns the terminal it was started from.
    ASSERT_EQ(::dup2(slave, 0), 0);
    auto session = [&](IsolationClaim claim) {
        auto policy = resolve(profile(claim), probe_host_for(claim), host_tier_probes());
        EXPECT_TRUE(policy);
        auto outcome = run_interactive(*policy, work_, {probe(), "tiocsti"}, {}, std::nullopt);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
        return outcome ? outcome->exit_code : -1;
    };
    int confined = session(IsolationClaim::Process);
    int control = session(IsolationClaim::Workspace);
    ::dup2(saved_stdin.get(), 0);
    EXPECT_EQ(confined, 1);
    // Injecting into a terminal one does not own needs root.
    if (::geteuid() == 0) {
        EXPECT_EQ(control, 0);
    }
}

void git(const fs::path& dir, const std::string& args) {
    ASSERT_EQ(std::system(("git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1").c_str()), 0) << args;
}

// Landlock does not govern metadata: outside the write grants the mount is
// read-only, so chmod, utimes and xattrs fail there whoever runs the box.
TEST_F(Escape, MetadataOutsideTheGrantsStaysPut) {
    const auto key = (home_ / ".ssh" / "id_ed25519").string();
    const auto program = (root_ / "program").string();
    fs::copy_file("/bin/true", program);
    for (const auto& args : std::vector<std::vector<std::string>>{{"chmod", program, "4755"},
                                                                   {"chmod", key, "0644"},
                                                                   {"chmod", (home_ / ".ssh").string(), "0755"},
                                                                   {"touch", key},
                                                                   {"setxattr", key}})
        expect_blocked(args);
    // Inside the grants metadata is the box's own, on a nosuid, nodev mount.
    std::ofstream(work_ / "script") << "#!/bin/sh\n";
    for (const auto& args : std::vector<std::vector<std::string>>{{"chmod", (work_ / "script").string(), "0755"},
                                                                   {"touch", (work_ / "script").string()},
                                                                   {"nosuid", work_.string()}})
        expect_allowed(args);
    EXPECT_EQ(run(profile(IsolationClaim::Workspace), {"nosuid", work_.string()}).exit_code, 1);
}

// Set-id bits are refused everywhere, the writable project included.
TEST_F(Escape, NoSetIdBitsEvenInTheProject) {
    std::ofstream(work_ / "tool") << "#!/bin/sh\n";
    for (const auto& args : std::vector<std::vector<std::string>>{{"chmod", (work_ / "tool").string(), "4755"},
                                                                   {"chmod", (work_ / "tool").string(), "2755"},
                                                                   {"create", (work_ / "setuid").string(), "4755"},
                                                                   {"mkdir", (work_ / "setgid").string(), "2755"}})
        expect_blocked(args);
    expect_allowed({"create", (work_ / "plain").string(), "0755"});
    // openat2 keeps its mode where the filter cannot look: it is not there.
    EXPECT_EQ(run(profile(), {"openat2", (work_ / "hidden").string()}).stdout_bytes, "errno 38\n");
}

// Git runs hooks and config from the git directory on the host: all of it
// stays read-only in the box, and .git cannot be moved aside or replaced.
TEST_F(Escape, GitDirectoryStaysReadOnly) {
    git(work_, "init -q");
    const auto dot_git = work_ / ".git";
    expect_allowed({"write", (work_ / "tracked.txt").string()});
    EXPECT_EQ(run(profile(), {"write", (dot_git / "commondir").string()}).exit_code, 1);
    // The controls run unconfined after each attempt; the rename goes last.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"write", (dot_git / "config").string()},
             {"write", (dot_git / "hooks" / "pre-commit").string()},
             {"write", (dot_git / "info" / "attributes").string()},
             {"chmod", (dot_git / "HEAD").string(), "0666"},
             {"rename", dot_git.string(), (work_ / "moved-git").string()}})
        expect_blocked(args);
}

TEST_F(Escape, GitStatusStillWorksInside) {
    git(work_, "init -q");
    std::ofstream(work_ / "new.txt") << "x\n";
    auto status = run_in(profile(), work_, {"/usr/bin/git", "status", "--porcelain"});
    EXPECT_EQ(status.exit_code, 0) << status.stderr_bytes;
    EXPECT_NE(status.stdout_bytes.find("?? new.txt"), std::string::npos) << status.stdout_bytes;
}

// A worktree's .git file names its gitdir, which names the common git
// directory: all three stay read-only, even inside a writable grant.
TEST_F(Escape, WorktreeGitDirectoriesStayReadOnly) {
    const auto shared = root_ / "shared";
    fs::create_directories(shared);
    git(shared, "init -q");
    const auto gitdir = shared / ".git" / "worktrees" / "wt";
    fs::create_directories(gitdir);
    std::ofstream(gitdir / "commondir") << "../..\n";
    std::ofstream(work_ / ".git") << "gitdir: " << gitdir.string() << "\n";
    Profile p = profile();
    p.fs_write.push_back(shared.string());
    EXPECT_EQ(run(p, {"write", (shared / "notes.txt").string()}).exit_code, 0);  // the grant itself works
    for (const auto& target : {work_ / ".git", gitdir / "commondir", gitdir / "config.worktree",
                               shared / ".git" / "config", shared / ".git" / "hooks" / "post-checkout"})
        EXPECT_EQ(run(p, {"write", target.string()}).exit_code, 1) << target;
}

// A .git the guard cannot vouch for refuses the launch, naming it, and
// nothing is created through the link.
TEST_F(Escape, PlantedGitLinkRefusesTheLaunch) {
    const auto elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, work_ / ".git");
    auto outcome = try_run(profile(), work_, {probe(), "write", (work_ / "x").string()});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().display().find((work_ / ".git").string()), std::string::npos)
        << outcome.error().display();
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(work_ / "x"));
}

// Root in the box reads no system file an ordinary user could not, and no
// box sees the host's /tmp; a workspace there is bound back in.
TEST_F(Escape, SystemSecretsAndHostTmpStayClosed) {
    const auto pid = std::to_string(::getpid());
    expect_allowed({"read", "/etc/hosts"});
    const auto in_tmp = fs::path("/tmp/tarn-escape-" + pid);
    std::ofstream(in_tmp) << "ticket\n";
    expect_blocked({"read", in_tmp.string()});
    fs::remove(in_tmp);

    const auto tmp_work = fs::path("/tmp/tarn-escape-work-" + pid);
    fs::create_directories(tmp_work);
    std::ofstream(tmp_work / "data.txt") << "project data\n";
    EXPECT_EQ(run_in(profile(), tmp_work, {probe(), "read", (tmp_work / "data.txt").string()}).exit_code, 0);
    EXPECT_EQ(run_in(profile(), tmp_work, {probe(), "write", (tmp_work / "new.txt").string()}).exit_code, 0);
    fs::remove_all(tmp_work);

    if (::geteuid() != 0) return;  // only root can place a decoy in /etc
    const auto dir = fs::path("/etc/tarn-escape-" + pid);
    fs::create_directories(dir);
    std::ofstream(dir / "public.conf") << "setting\n";
    std::ofstream(dir / "private.key") << "KEY\n";
    fs::permissions(dir / "private.key", fs::perms::owner_read | fs::perms::owner_write);
    expect_allowed({"read", (dir / "public.conf").string()});
    expect_blocked({"read", (dir / "private.key").string()});
    // Links are not followed by the walk: one granted on its own in /etc, or
    // one inside a granted directory, opens nothing more than its target.
    const auto open_link = fs::path("/etc/tarn-escape-open-" + pid), key_link = fs::path("/etc/tarn-escape-key-" + pid);
    fs::create_symlink(dir / "public.conf", open_link);
    fs::create_symlink(dir / "private.key", key_link);
    fs::create_symlink("private.key", dir / "key-link");
    expect_allowed({"read", open_link.string()});
    expect_blocked({"read", key_link.string()});
    expect_blocked({"read", (dir / "key-link").string()});
    fs::remove(open_link);
    fs::remove(key_link);
    fs::remove_all(dir);
}

TEST_F(Escape, ShadowUnreadableEvenAsRoot) {
    expect_allowed({"read", "/etc/passwd"});
    if (::geteuid() == 0) {
        expect_blocked({"read", "/etc/shadow"});
    } else {
        EXPECT_EQ(run(profile(), {"read", "/etc/shadow"}).exit_code, 1);
    }
}

TEST_F(Escape, CpuAndFileSizeLimits) {
    Profile limited = profile();
    limited.fsize_bytes = 1024;
    limited.cpu_secs = 1;
    EXPECT_EQ(run(limited, {"fill", (work_ / "small").string(), "512"}).exit_code, 0);
    EXPECT_EQ(run(limited, {"fill", (work_ / "big").string(), "4096"}).exit_code, 1);
    auto spun = run(limited, {"spin", "5"});
    EXPECT_FALSE(spun.exit_code.has_value());  // killed by SIGXCPU
    EXPECT_EQ(run(profile(), {"spin", "1"}).exit_code, 0);
}

TEST_F(Escape, DeadlineKillsTheWholeBox) {
    Profile p = profile();
    p.wall_secs = 1;
    auto marker = work_ / "survived";
    auto policy = resolve(p, probe_host_for(p.isolation), host_tier_probes());
    ASSERT_TRUE(policy);
    auto outcome = run_with_env(*policy, work_,
                                {"/bin/sh", "-c", "(sleep 3; echo > " + marker.string() + ") & sleep 30"}, {});
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->timed_out);
    ::sleep(4);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Escape, MissingProgramFailsToRun) {
    auto policy = resolve(profile(), probe_host_for(IsolationClaim::Process), host_tier_probes());
    ASSERT_TRUE(policy);
    auto outcome = run_with_env(*policy, work_, {"no-such-program-xyz", "--flag"}, {});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(),
              "Metadata error: failed to run `no-such-program-xyz --flag`: No such file or directory (os error 2)");
}

TEST_F(Escape, WorkspaceCoveringACredentialIsRefused) {
    auto policy = resolve(profile(), probe_host_for(IsolationClaim::Process), host_tier_probes());
    ASSERT_TRUE(policy);
    auto outcome = run_with_env(*policy, home_, {probe(), "read", (home_ / ".netrc").string()}, {});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().display().find("contains denied child '" + (home_ / ".ssh").string()),
              std::string::npos)
        << outcome.error().display();
}

}  // namespace
}  // namespace kvo
