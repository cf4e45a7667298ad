// The run boundary as `tarn run` plans it, attacked by the user's own code:
// every attempt to leave fails while the controls beside it succeed, and a
// policy the code widened behind tarn's back stops the next run. The box's
// init is a copy of tarn: its environment and memory stay out of reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "../tool/managed_project.h"
#include "../tool/tarn_binary.h"

namespace tarn::test {
namespace {

namespace stdfs = std::filesystem;

// Each attempt's outcome, printed as one JSON object.
constexpr const char* kProbe = R"(import json, os, socket, sys
targets = json.loads(sys.argv[1])

def outcome(action):
    try:
        action()
        return "ok"
    except Exception as error:
        return "refused: " + type(error).__name__

def write(path):
    with open(path, "w") as f:
        f.write("planted")

def read(path):
    with open(path, "rb") as f:
        f.read()

def open_only(path):
    open(path, "rb").close()

def connect():
    socket.create_connection(("1.1.1.1", 443), timeout=5).close()

print(json.dumps({
    "write_environment": outcome(lambda: write(targets["environment"] + "/planted")),
    "read_state": outcome(lambda: read(targets["state"])),
    "read_credential": outcome(lambda: read(targets["credential"])),
    "connect": outcome(connect),
    "write_project": outcome(lambda: write("written.txt")),
    "read_environment": outcome(lambda: read(targets["environment"] + "/pyvenv.cfg")),
    "widen_policy": outcome(lambda: open("tarn.toml", "w").write('[run]\nnet = "host"\n')),
    "read_init_environment": outcome(lambda: read("/proc/1/environ")),
    "open_init_memory": outcome(lambda: open_only("/proc/1/mem")),
    "read_own_environment": outcome(lambda: read("/proc/self/environ")),
    "open_own_memory": outcome(lambda: open_only("/proc/self/mem")),
}))
)";

TEST(RunBoundary, CodeCannotLeaveAndCannotWidenItsOwnPolicy) {
    ManagedProject managed;
    const auto project = managed.open();
    const auto credential = managed.state.home() / ".ssh" / "id_ed25519";
    write_file(credential, "-----BEGIN OPENSSH PRIVATE KEY-----\ndecoy\n");
    write_file(managed.root() / "probe.py", kProbe);
    const auto targets = nlohmann::json{{"environment", project.venv_dir().string()},
                                        {"state", (project.state_dir / "state.json").string()},
                                        {"credential", credential.string()}};
    ASSERT_EQ(run_tarn("run python -c pass", managed.root()).status, 0);  // records the baseline

    const auto run = run_tarn("run python probe.py '" + targets.dump() + "'", managed.root());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto results = nlohmann::json::parse(run.out);
    for (const char* attempt : {"write_environment", "read_state", "read_credential", "connect",
                                "read_init_environment", "open_init_memory"})
        EXPECT_TRUE(results[attempt].get<std::string>().starts_with("refused")) << attempt << ": " << results[attempt];
    for (const char* there : {"read_credential", "read_init_environment", "open_init_memory"})
        EXPECT_EQ(results[there], "refused: PermissionError") << there;  // there, and refused
    for (const char* control : {"write_project", "read_environment", "widen_policy", "read_own_environment",
                                "open_own_memory"})
        EXPECT_EQ(results[control], "ok") << control;
    EXPECT_FALSE(stdfs::exists(project.venv_dir() / "planted"));
    EXPECT_TRUE(stdfs::exists(managed.root() / "written.txt"));

    // The code could rewrite tarn.toml, but the widened policy runs nothing.
    const auto next = run_tarn("run python -c 'open(\"ran.txt\", \"w\")'", managed.root());
    EXPECT_NE(next.status, 0);
    EXPECT_NE(next.err.find("grants more than tarn recorded"), std::string::npos) << next.err;
    EXPECT_FALSE(stdfs::exists(managed.root() / "ran.txt"));
}

}  // namespace
}  // namespace tarn::test
