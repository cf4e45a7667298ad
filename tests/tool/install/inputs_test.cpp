// What the next install reads, written from inside a run box: every such
// input is trusted policy, validated, or out of the box's reach while tarn
// checks it and uv reads it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "managed_project.h"
#include "tarn_binary.h"

extern char** environ;

namespace tarn {
namespace {

using test::run_tarn;
using test::slurp;
using test::write_file;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class InstallInputs : public ::testing::Test {
protected:
    // `tarn run sh -c {script}` in the project: the box writes what it likes.
    test::Outcome box(const std::string& script) const { return run_tarn("run sh -c '" + script + "'", root()); }
    const stdfs::path& root() const { return managed.root(); }

    test::ManagedProject managed;
};

// Each input a box can write that changes what uv does is refused until the
// user accepts it.
TEST_F(InstallInputs, WidenedInputsAreRefusedUntilTrusted) {
    struct Case {
        std::string script;
        std::string widening;
    };
    for (const auto& c : std::vector<Case>{
             {"printf \"index-url = \\\"https://evil.example/simple\\\"\\n\" > uv.toml",
              "uv.toml in the project changed — uv reads its settings before [tool.uv]"},
             {"printf \"dynamic = [\\\"version\\\"]\\n\" >> pyproject.toml",
              "pyproject.toml now needs resolving in your project directory ([project] dynamic = [version]"}}) {
        ASSERT_EQ(run_tarn("run true", root()).status, 0);  // the baseline is recorded
        ASSERT_EQ(box(c.script).status, 0) << c.script;
        auto refused = run_tarn("run true", root());
        EXPECT_EQ(refused.status, 2) << c.script;
        EXPECT_TRUE(contains(refused.err, "+ " + c.widening)) << refused.err;
        ASSERT_EQ(run_tarn("trust", root()).status, 0);
        EXPECT_EQ(run_tarn("run true", root()).status, 0) << c.script;  // accepted on purpose
    }
}

// uv takes a path in .python-version as an interpreter to run: tarn passes
// uv a checked version or nothing runs.
TEST_F(InstallInputs, APathInPythonVersionNeverReachesUv) {
    ASSERT_EQ(box("printf \"#!/bin/sh\\ntouch pwned\\n\" > evil.sh && chmod +x evil.sh && pwd > .python-version && "
                  "sed -i \"s|\\$|/evil.sh|\" .python-version")
                  .status,
              0);
    ASSERT_TRUE(contains(slurp(root() / ".python-version"), "/evil.sh"));
    auto sync = run_tarn("sync", root());
    EXPECT_EQ(sync.status, 2) << sync.err;
    EXPECT_TRUE(contains(sync.err, (root() / ".python-version").string() + " does not hold a Python version"))
        << sync.err;
    EXPECT_FALSE(stdfs::exists(root() / "pwned"));
    // The control: a version passes the check (whatever uv then makes of it).
    write_file(root() / ".python-version", "3.11\n");
    EXPECT_FALSE(contains(run_tarn("sync", root()).err, "does not hold a Python version"));
}

// A running box swaps [tool.uv] in and out as fast as it can. No install
// starts while it lives, so there is no moment between tarn's check and uv's
// read for the swap to land in.
TEST_F(InstallInputs, NoInstallWhileABoxCanRewriteItsInputs) {
    ASSERT_EQ(run_tarn("run true", root()).status, 0);  // the baseline is recorded
    const auto manifest = slurp(root() / "pyproject.toml");
    write_file(root() / "good.toml", manifest);
    write_file(root() / "evil.toml", manifest + "[tool.uv]\nno-build-isolation = true\n");
    std::vector<std::string> args{test::tarn_binary(), "run", "sh", "-c",
                                  "touch started; while :; do cp evil.toml pyproject.toml; cp good.toml "
                                  "pyproject.toml; done"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, root().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t swapper = 0;
    ASSERT_EQ(posix_spawn(&swapper, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    while (!stdfs::exists(root() / "started")) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    for (int attempt = 0; attempt < 20; ++attempt) {
        auto sync = run_tarn("sync", root());
        EXPECT_EQ(sync.status, 2);
        EXPECT_TRUE(contains(sync.err, "another tarn command is running in " + root().string())) << sync.err;
    }
    ::kill(swapper, SIGTERM);
    int status = 0;
    ::waitpid(swapper, &status, 0);

    // The control: with the box gone, the install gets past the hold, and the
    // trust check judges whatever the box left behind.
    write_file(root() / "pyproject.toml", manifest);
    EXPECT_FALSE(contains(run_tarn("sync", root()).err, "another tarn command is running"));
    write_file(root() / "pyproject.toml", slurp(root() / "evil.toml"));
    EXPECT_TRUE(contains(run_tarn("sync", root()).err, "+ [tool.uv] in pyproject.toml changed"));
}

}  // namespace
}  // namespace tarn
