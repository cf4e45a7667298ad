// The Podman probe's cache holds only while the podman it describes is the
// one on PATH; and the observation shim is a script the image's shell runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kvo/container/container.h"
#include "kvo/driver/spawn.h"
#include "policy_test_support.h"
#include "run_test_support.h"

namespace kvo::container {
namespace {

namespace fs = std::filesystem;

// PATH pointing at a directory of the test's, restored afterwards.
class FakePath {
public:
    explicit FakePath(const fs::path& dir) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", ("/nonexistent:" + dir.string()).c_str(), 1);
    }
    ~FakePath() { ::setenv("PATH", saved_.c_str(), 1); }
    FakePath(const FakePath&) = delete;
    FakePath& operator=(const FakePath&) = delete;

private:
    std::string saved_;
};

TEST(PodmanProbeCache, HoldsOnlyForTheSamePodman) {
    test::TempDir dir;
    const auto bin = dir.path() / "bin";
    fs::create_directories(bin);
    test::write_text(bin / "podman", "#!/bin/sh\n");
    const FakePath path(bin);
    const auto cache = dir.path() / "kvo" / "podman-probe.json";

    const auto print = podman_fingerprint();
    ASSERT_TRUE(print);
    EXPECT_EQ(print->path, bin / "podman");
    EXPECT_EQ(print->size, 10u);
    EXPECT_FALSE(read_probe_cache(cache));
    write_probe_cache(cache, Runtime{"podman", true});
    EXPECT_EQ(test::slurp(cache).substr(0, 20), R"({"bin":"podman","pod)");
    const auto cached = read_probe_cache(cache);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->bin, "podman");
    EXPECT_TRUE(cached->rootless);

    // A replaced podman (another size) misses.
    test::write_text(bin / "podman", "#!/bin/sh\nexit 0\n");
    EXPECT_FALSE(read_probe_cache(cache));
    // So does a file that is not the cache's shape.
    write_probe_cache(cache, Runtime{"podman", true});
    EXPECT_TRUE(read_probe_cache(cache));
    for (const char* text : {"[]", "{", R"({"bin":"podman","rootless":true})"}) {
        test::write_text(cache, text);
        EXPECT_FALSE(read_probe_cache(cache)) << text;
    }
}

TEST(PodmanProbeCache, NoPodmanOnPathNoFingerprint) {
    test::TempDir dir;
    const FakePath path(dir.path());
    EXPECT_FALSE(podman_fingerprint());
    write_probe_cache(dir.path() / "c.json", Runtime{"podman", true});
    EXPECT_FALSE(fs::exists(dir.path() / "c.json"));
}

// Only a podman that runs and says it is rootless counts; without one a
// container run is refused before anything starts.
TEST(PodmanProbe, OnlyRootlessPodmanCounts) {
    const struct {
        const char* script;
        bool rootless;
    } cases[] = {
        {"[ \"$1\" = info ] && echo true; exit 0", true},
        {"[ \"$1\" = info ] && printf ' true \\n'; exit 0", true},
        {"[ \"$1\" = info ] && echo false; exit 0", false},
        {"[ \"$1\" = info ] && echo true; [ \"$1\" = info ] && exit 1; exit 0", false},
        {"exit 1", false},
    };
    test::TempDir dir;
    const FakePath path(dir.path());
    for (const auto& c : cases) {
        test::write_text(dir.path() / "podman", std::string("#!/bin/sh\n") + c.script + "\n");
        fs::permissions(dir.path() / "podman", fs::perms::owner_all);
        EXPECT_EQ(probe_uncached().has_value(), c.rootless) << c.script;
    }
    ::setenv("KVO_NO_PROBE_CACHE", "1", 1);
    auto policy = test::policy_for(IsolationClaim::Container);
    policy.profile.image = "img";
    const auto work = dir.path() / "w";
    fs::create_directories(work);
    EXPECT_EQ(test::metadata_of(run(policy, work, {"sh", "-c", "touch ran"}, {}, dir.path())),
              "isolation=container requires rootless Podman on PATH — install/configure rootless podman or "
              "re-request --isolation workspace/process");
    ::unsetenv("KVO_NO_PROBE_CACHE");
    EXPECT_FALSE(fs::exists(work / "ran"));
}

TEST(ObservationShim, IsAShellScriptForTheImagesShell) {
    const auto script = shim_script();
    EXPECT_TRUE(script.starts_with("#!/.kvo/orig/bin/sh\n"));
    EXPECT_NE(script.find("\ncap=4194304\n"), std::string::npos);
    EXPECT_NE(script.find("\nd=\"/.kvo/spool\"\n"), std::string::npos);
    EXPECT_NE(script.find("real=\"/.kvo/orig/bin/${0##*/}\""), std::string::npos);
    EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 70);
    test::TempDir dir;
    test::write_text(dir.path() / "sh", script);
    Command check;
    check.program = "/bin/sh";
    check.argv = {"sh", "-n", (dir.path() / "sh").string()};
    auto child = spawn(check, StdioSpec{});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait()->code(), 0);
}

}  // namespace
}  // namespace kvo::container
