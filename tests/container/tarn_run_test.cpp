// `tarn run` in a project whose tarn.toml asks for the container tier: the
// command runs in the image through Podman, and the tier's scratch files
// land in the project's state, never beside the project.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "kvo/container/container.h"
#include "managed_project.h"
#include "tarn_binary.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(TarnRunContainer, RunsTheCommandInTheImage) {
    // Podman keeps its storage and configuration under the real home.
    const std::string home = std::getenv("HOME");
    test::ManagedProject project;
    project.state.env.set("HOME", home);
    const char* image = std::getenv("TARN_TEST_IMAGE");
    project.write_config(std::string("[env]\nisolation = \"container\"\nimage = \"") +
                         (image ? image : "localhost/tarn-busybox:latest") + "\"\n");
    const auto parent = project.root().parent_path();
    const auto beside = entries(parent);

    ASSERT_EQ(test::run_tarn("trust", project.root()).status, 0);
    const auto run = test::run_tarn(
        "run -- sh -c 'echo made > /work/made; cat /etc/os-release 2>/dev/null; pwd; busybox | head -n 1' </dev/null",
        project.root());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("/work\nBusyBox"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(test::slurp(project.root() / "made"), "made\n");

    // Nothing new beside the project; the shim and spool in its state.
    EXPECT_EQ(entries(parent), beside);
    const auto tiers = project.open().state_dir / "tiers";
    struct stat st {};
    ASSERT_EQ(::stat(tiers.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((tiers / "shim" / "sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::is_directory(tiers / "spool"));

    // What rootless Podman does not hold the box to is never claimed.
    const auto held = kvo::container::limits_held();
    const auto status = test::run_tarn("status", project.root());
    const auto doctor = test::run_tarn("doctor", project.root());
    if (!held.memory) {
        EXPECT_NE(status.out.find("(NOT enforced on this host: " + held.memory_detail + ")"), std::string::npos)
            << status.out;
    }
    kvo::HostCaps host;
    host.container_limits = held;
    EXPECT_NE(doctor.out.find("container            yes  (profile needs container.image; " +
                              kvo::container::limits_note(host) + ")"),
              std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find("run       yes container tier"), std::string::npos) << doctor.out;
}

// On a host where the supervised tier is missing a part (a test build of the
// tool whose probe says so), an allowlist falls back to the container tier,
// and says so.
TEST(TarnRunContainer, FallbackFromSupervisedIsAnnounced) {
    const std::string home = std::getenv("HOME");
    test::ManagedProject project;
    project.state.env.set("HOME", home);
    const char* image = std::getenv("TARN_TEST_IMAGE");
    project.write_config(std::string("[env]\nimage = \"") + (image ? image : "localhost/tarn-busybox:latest") +
                         "\"\n\n[run]\nnet = [\"127.0.0.1:9\"]\n");
    const auto tool = test::beside_tests("tarn-no-supervisor");
    const auto in = [&](const std::string& args) {
        return "cd '" + project.root().string() + "' && " + tool + " " + args;
    };
    ASSERT_EQ(std::system(in("trust >/dev/null").c_str()), 0);
    const auto out = project.root().parent_path() / "out", err = project.root().parent_path() / "err";
    const auto status = std::system(
        in("run -- sh -c 'echo $http_proxy' </dev/null >" + out.string() + " 2>" + err.string()).c_str());
    EXPECT_EQ(WEXITSTATUS(status), 0) << test::slurp(err);
    EXPECT_EQ(test::slurp(out), "http://host.containers.internal:3128\n");
    EXPECT_NE(test::slurp(err).find("note: using the container tier: this host cannot run the supervised tier"),
              std::string::npos)
        << test::slurp(err);
}

}  // namespace
}  // namespace tarn
