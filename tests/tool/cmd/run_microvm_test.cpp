// tarn run with [env] isolation = "microvm", through a stand-in for the
// microVM runtime (which these machines lack): the command runs, its secret
// travels only in the private preload script, and the scratch files stay in
// the project's state, never beside the project.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "managed_project.h"
#include "tarn_binary.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// Returns the bare entry names directly inside dir. A set makes two listings compare equal
// whatever order the directory yields them in, which is how a write beside the project is
// detected.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Gives the permission bits of path, including the setuid, setgid and sticky bits, or 0 when stat
// fails. A missing path therefore never matches a real mode such as 0700.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class RunMicrovmTest : public ::testing::Test {
protected:
    // Links MSB_STANDIN as msb in a bin directory placed first on PATH, so tarn reaches it instead
    // of any system msb. MSB_STANDIN_DIR points at records(), where the tests later read "calls"
    // and "preloads". TMPDIR goes to this test's own directory.
    RunMicrovmTest() {
        fs::create_directories(bin());
        fs::create_directories(records());
        fs::create_symlink(MSB_STANDIN, bin() / "msb");
        managed.state.env.set("PATH", bin().string() + ":/usr/bin:/bin");
        managed.state.env.set("MSB_STANDIN_DIR", records().string());
        managed.state.env.set("TMPDIR", (dir_.path()).string());
    }
    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path records() const { return dir_.path() / "records"; }
    test::Outcome tarn(const std::string& args) const { return test::run_tarn(args, managed.root()); }

    test::ManagedProject managed;
    Project project = managed.open();

private:
    // bin() and records() read dir_ inside the constructor body. Every member is built before that
    // body runs, so declaring dir_ after managed and project is fine.
    test::TmpDir dir_{"/var/tmp"};
};

TEST_F(RunMicrovmTest, ARunGoesThroughTheRuntimeAndLeavesNothingBesideTheProject) {
    managed.write_config("[env]\nisolation = \"microvm\"\nimage = \"python:3.12\"\n\n"
                         "[secrets.API_TOKEN]\nsource = \"env:MICROVM_TEST_TOKEN\"\n");
    ASSERT_EQ(tarn("trust").status, 0);
    // The value holds a single quote and a $(...), so any unquoted shell handling of it would
    // change it or run it. "9c2e" is the fragment later searched for in the calls record and the
    // receipt.
    const std::string secret = "tok-'9c2e$(id)";
    managed.state.env.set("MICROVM_TEST_TOKEN", secret);
    // Snapshot of the project's parent directory before the run. It is compared afterwards to show
    // that the run added nothing there.
    const auto beside = listing(managed.root().parent_path());

    const auto o = tarn("run -- sh -c 'printf \"%s|%s\" \"$PWD\" \"$API_TOKEN\"'");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, managed.root().string() + "|" + secret);

    // Recorded arguments are tab-separated, so each search matches whole arguments in sequence:
    // the run name prefix, the project mounted read-write at /work, and the image followed by the
    // preload script ahead of the user's command.
    const auto calls = test::slurp(records() / "calls");
    EXPECT_NE(calls.find("run\t--quiet\t--name\tkvo-"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\t--mount-dir\t" + managed.root().string() + ":/work:rw\t"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\tpython:3.12\t--\t/.msb/scripts/kvo-env\tsh\t-c\t"), std::string::npos) << calls;
    EXPECT_NE(calls.find("remove\t--force\tkvo-"), std::string::npos) << calls;
    // The secret may travel only inside the preload script, so no fragment of it may appear in any
    // recorded runtime call.
    EXPECT_EQ(calls.find("9c2e"), std::string::npos) << "the secret reached the runtime's command line";

    const auto tiers = project.state_dir / "tiers";
    const auto preloads = test::slurp(records() / "preloads");
    // rfind with position 0 is a prefix test. The preloads record must begin with mode 600 and a
    // path under tiers/microvm in the project's state.
    EXPECT_EQ(preloads.rfind("600 " + (tiers / "microvm" / "preload-").string(), 0), 0u) << preloads;
    EXPECT_EQ(mode_of(tiers), 0700u);
    // An empty microvm directory after the run shows that the preload script was deleted, not just
    // left private.
    EXPECT_TRUE(fs::is_empty(tiers / "microvm")) << "the preload script outlived the run";
    EXPECT_EQ(listing(managed.root().parent_path()), beside) << "the run wrote beside the project";
    EXPECT_EQ(test::slurp(project.state_dir / "receipt.jsonl").find("9c2e"), std::string::npos);
}

TEST_F(RunMicrovmTest, DoctorShowsTheTierFromTheRealProbe) {
    // Runs doctor with --json on every call, so it sees any environment change made between calls.
    // It returns null JSON when no microvm row exists, which then fails the comparison.
    const auto microvm_row = [this] {
        const auto doc = nlohmann::json::parse(tarn("--json doctor").out);
        for (const auto& row : doc["tiers"])
            if (row["tier"] == "microvm") return row;
        return nlohmann::json();
    };
    EXPECT_EQ(microvm_row(), (nlohmann::json{{"tier", "microvm"}, {"available", true},
                                             {"note", "profile needs container.image"}}));
    // Makes msb report an older version. The same probe must now mark the tier unavailable with
    // the longer requirement note.
    managed.state.env.set("MSB_STANDIN_VERSION", "msb 0.5.9");
    EXPECT_EQ(microvm_row(), (nlohmann::json{{"tier", "microvm"}, {"available", false},
                                             {"note", "needs microsandbox `msb` + host virtualization + profile "
                                                      "container.image"}}));

    managed.write_config("[env]\nisolation = \"microvm\"\nimage = \"python:3.12\"\n");
    ASSERT_EQ(tarn("trust").status, 0);
    // Status 2 is the refusal. The absence of "run\t" in the calls record proves the version check
    // happens before the runtime is started.
    const auto refused = tarn("run -- true");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("msb 0.5 is older than the 0.6 this adapter targets"), std::string::npos)
        << refused.err;
    EXPECT_EQ(test::slurp(records() / "calls").find("run\t"), std::string::npos) << "a refused run started the runtime";
}

}  // namespace
}  // namespace tarn
