// The container tier under real rootless Podman, run as the ordinary user
// scripts/setup-container-tests prepares, with the busybox image it imports.
// Attacks from inside the box, each beside a control that shows the test
// could pass.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kvo/container/container.h"
#include "kvo/driver/run_driver.h"
#include "kvo/unique_fd.h"
#include "../escape/http_server.h"

namespace kvo::container {
namespace {

namespace fs = std::filesystem;

std::string image() {
    const char* named = std::getenv("TARN_TEST_IMAGE");
    return named ? named : "localhost/tarn-busybox:latest";
}

// A directory of the test's under /var/tmp, removed afterwards.
class Scratch {
public:
    Scratch() {
        std::string pattern = "/var/tmp/tarn-container-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        fs::create_directories(work());
        fs::create_directories(tiers());
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    fs::path work() const { return path_ / "project"; }
    fs::path tiers() const { return path_ / "state" / "tiers"; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// On all of the host's addresses: a box on Podman's own network reaches the
// host by its address, not its loopback.
class HttpServer : public test::HttpServer {
public:
    HttpServer() : test::HttpServer(INADDR_ANY) {}
    std::string port() const { return std::to_string(test::HttpServer::port()); }
};

ResolvedPolicy policy(std::uint64_t wall_secs = 120) {
    ResolvedPolicy p;
    p.claim = IsolationClaim::Container;
    p.profile = Profile::builtin("tarn-run", IsolationClaim::Container);
    p.profile.image = image();
    p.profile.wall_secs = wall_secs;
    return p;
}

ExecOutcome sh(const ResolvedPolicy& p, const Scratch& dir, const std::string& script) {
    auto outcome = run_with_env(p, dir.work(), {"sh", "-c", script}, {}, dir.tiers());
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
    if (outcome) return *outcome;
    ExecOutcome failed;
    failed.exit_code = -1;
    return failed;
}

bool container_exists(const std::string& name_prefix) {
    auto command = std::string("podman ps -a --format '{{.Names}}' | grep -q '^") + name_prefix + "'";
    return std::system(command.c_str()) == 0;
}

// The first probe of the process asks Podman and leaves the cache behind.
TEST(ContainerTier, RootlessPodmanIsHere) {
    ASSERT_TRUE(probe()) << "rootless Podman is not usable by this user";
    const auto cache = probe_cache_path();
    ASSERT_TRUE(cache);
    EXPECT_TRUE(read_probe_cache(*cache));
}

TEST(ContainerTier, WorkspaceWritableRootReadOnly) {
    Scratch dir;
    const auto out = sh(policy(), dir, "echo made > /work/made && pwd; echo x > /etc/planted; echo rc=$?");
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    EXPECT_EQ(out.stdout_bytes, "/work\nrc=1\n") << out.stderr_bytes;
    std::ifstream made(dir.work() / "made");
    std::string text;
    std::getline(made, text);
    EXPECT_EQ(text, "made");
}

// The repository's git directory is read-only inside, and nothing set-id can
// be made in the workspace; the same writes elsewhere in the workspace work.
TEST(ContainerTier, GitDirectoryReadOnlyAndNoSetId) {
    Scratch dir;
    fs::create_directories(dir.work() / ".git" / "hooks");
    std::ofstream(dir.work() / ".git" / "config") << "[core]\n";
    std::ofstream(dir.work() / "tool") << "#!/bin/sh\n";
    const auto out = sh(policy(), dir,
                        "echo '[core] fsmonitor = evil' >> /work/.git/config; echo git=$?;"
                        " echo evil > /work/.git/hooks/pre-commit; echo hook=$?;"
                        " echo fine >> /work/notes; echo control=$?;"
                        " chmod 4755 /work/tool; echo suid=$?; chmod 2755 /work/tool; echo sgid=$?;"
                        " chmod 0755 /work/tool; echo chmod=$?");
    EXPECT_EQ(out.stdout_bytes, "git=1\nhook=1\ncontrol=0\nsuid=1\nsgid=1\nchmod=0\n") << out.stderr_bytes;
    EXPECT_FALSE(fs::exists(dir.work() / ".git" / "hooks" / "pre-commit"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.work() / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// An HTTP request with busybox's nc (the image's wget cannot resolve names):
// the server's first line, then the status.
std::string get(const std::string& host, const std::string& port, const std::string& target) {
    return "printf 'GET " + target + " HTTP/1.0\\r\\n\\r\\n' | nc -w 5 " + host + " " + port +
           " | head -n 1 | tr -d '\\r'; echo rc=$?";
}

// The Linux box's attacks that a busybox image can make, each beside a
// control the box may do: every attack fails, every control succeeds.
TEST(ContainerTier, AttacksFromInsideFail) {
    Scratch dir;
    fs::create_directories(dir.work() / ".git");
    std::ofstream(dir.work() / "data") << "mine\n";
    std::ofstream(dir.path() / "outside") << "secret\n";
    const struct {
        std::string attack, control;
    } cases[] = {
        {"mkdir -m 2755 /work/setgid", "mkdir -m 0755 /work/plain"},
        {"unshare -U -r true", "true"},
        {"mount -t tmpfs none /tmp", "touch /tmp/x"},
        {"kill -0 " + std::to_string(::getpid()), "kill -0 $$"},
        {"cat " + (dir.path() / "outside").string(), "cat /work/data"},
        {"mv /work/.git /work/moved-git", "mv /work/data /work/moved"},
        {"touch /usr/planted", "touch /work/planted"},
    };
    std::string script, expected;
    for (const auto& c : cases) {
        script += "if (" + c.attack + ") >/dev/null 2>&1; then echo escaped; else echo held; fi; (" + c.control +
                  ") >/dev/null 2>&1 && echo ok || echo broken; ";
        expected += "held\nok\n";
    }
    const auto out = sh(policy(), dir, script);
    EXPECT_EQ(out.stdout_bytes, expected) << out.stderr_bytes;
    EXPECT_TRUE(fs::is_directory(dir.work() / ".git"));
}

// No network under deny; the host-network control reaches the same server.
TEST(ContainerTier, DenyHasNoNetwork) {
    Scratch dir;
    HttpServer server;
    const auto fetch = get("host.containers.internal", server.port(), "/") + "; ip -o link | grep -vc ': lo:'";
    auto host = policy();
    host.profile.net_mode = NetMode::Host;
    const auto reached = sh(host, dir, fetch);
    EXPECT_EQ(reached.stdout_bytes.substr(0, 21), "HTTP/1.1 200 OK\nrc=0\n") << reached.stderr_bytes;
    const auto denied = sh(policy(), dir, fetch);
    EXPECT_EQ(denied.stdout_bytes, "rc=0\n0\n") << denied.stderr_bytes;
    EXPECT_EQ(server.served(), 1);
}

// The allowlist: a listed server through the proxy the box is told of, 403
// for another, and no way around the proxy.
TEST(ContainerTier, EgressOnlyThroughTheProxy) {
    Scratch dir;
    HttpServer listed, unlisted;
    auto p = policy();
    p.profile.net_egress = {"127.0.0.1:" + listed.port()};
    const std::string proxy = "p=${http_proxy#http://}; ";
    const auto through = [&](const HttpServer& server) {
        return sh(p, dir, proxy + get("${p%:*}", "${p##*:}", "http://127.0.0.1:" + server.port() + "/"));
    };
    const auto allowed = through(listed);
    EXPECT_EQ(allowed.stdout_bytes, "HTTP/1.1 200 OK\nrc=0\n") << allowed.stderr_bytes;
    const auto refused = through(unlisted);
    EXPECT_EQ(refused.stdout_bytes, "HTTP/1.1 403 Forbidden\nrc=0\n") << refused.stderr_bytes;
    const auto around = sh(p, dir, get("127.0.0.1", listed.port(), "/") + "; nc -w 3 1.1.1.1 80 </dev/null; echo out=$?");
    EXPECT_EQ(around.stdout_bytes, "rc=0\nout=1\n") << around.stderr_bytes;
    EXPECT_EQ(listed.served(), 1);
    EXPECT_EQ(unlisted.served(), 0);
    ASSERT_TRUE(allowed.egress);
    EXPECT_EQ(allowed.egress->total_allowed, 1u);
    ASSERT_TRUE(refused.egress);
    EXPECT_EQ(refused.egress->total_denied, 1u);
}

// Where the proxy's namespace cannot be made, the box is refused, never run
// on an open network (EgressOnlyThroughTheProxy is the control).
TEST(ContainerTier, EgressWithoutItsNamespaceIsRefused) {
    Scratch dir;
    const auto bin = dir.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "podman") << "#!/bin/sh\n[ \"$1\" = unshare ] && exit 1\nexec /usr/bin/podman \"$@\"\n";
    fs::permissions(bin / "podman", fs::perms::owner_all);
    const std::string saved_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    auto p = policy();
    p.profile.net_egress = {"127.0.0.1:9"};
    const auto refused = run_with_env(p, dir.work(), {"sh", "-c", "touch /work/ran"}, {}, dir.tiers());
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("network namespace for the egress proxy could not be made"),
              std::string::npos)
        << refused.error().display();
    EXPECT_FALSE(fs::exists(dir.work() / "ran"));
}

TEST(ContainerTier, DeadlineRemovesTheContainer) {
    Scratch dir;
    const auto out = sh(policy(2), dir, "sleep 60");
    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.exit_code);
    EXPECT_FALSE(container_exists("kvo-" + std::to_string(::getpid()) + "-"));
}

// Bad input is refused before Podman starts: nothing is written.
TEST(ContainerTier, RefusedBeforeAnythingStarts) {
    Scratch dir;
    auto no_image = policy();
    no_image.profile.image.reset();
    const auto comma = dir.path() / "a,b";
    fs::create_directories(comma);
    const std::vector<std::string> touch{"sh", "-c", "touch /work/started"};
    const auto refused = run_with_env(no_image, dir.work(), touch, {}, dir.tiers());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("sets no image"), std::string::npos);
    const auto commas = run_with_env(policy(), comma, touch, {}, dir.tiers());
    ASSERT_FALSE(commas);
    EXPECT_NE(commas.error().display().find("contains ','"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.work() / "started"));
    EXPECT_FALSE(fs::exists(comma / "started"));
}

// Interactive runs leave their shim and spool in the tier directory, never
// beside the project.
TEST(ContainerTier, ScratchFilesStayInTheTierDirectory) {
    Scratch dir;
    const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    auto session =
        kvo::run_interactive(policy(), dir.work(), {"sh", "-c", "echo observed"}, {}, std::nullopt, dir.tiers());
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(session->exit_code, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before);
    struct stat st {};
    ASSERT_EQ(::stat((dir.tiers() / "shim" / "sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::is_directory(dir.tiers() / "spool"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.work()), fs::directory_iterator()), 0);
}

// The cache is written after a fresh probe, reused while the podman on PATH
// is the same file, and ignored once it changes.
TEST(ContainerTier, ProbeCacheFollowsThePodmanExecutable) {
    Scratch dir;
    const auto bin = dir.path() / "bin";
    fs::create_directories(bin);
    const auto wrapper = bin / "podman";
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/podman \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    const std::string saved_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    const auto cache = dir.path() / "kvo" / "podman-probe.json";
    const auto fresh = probe_uncached();
    ASSERT_TRUE(fresh);
    write_probe_cache(cache, *fresh);
    EXPECT_TRUE(read_probe_cache(cache));
    // The cached answer stands only for that file: a changed podman would
    // answer afresh (here, no).
    std::ofstream(wrapper) << "#!/bin/sh\nexit 1\n";
    EXPECT_FALSE(probe_uncached());
    EXPECT_FALSE(read_probe_cache(cache));
    ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace kvo::container
