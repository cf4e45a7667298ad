// `file:` secret sources as a box attacks them: code in a run replaces the
// file tarn reads on the next run. tarn reads a secret file only outside
// every phase's write grant, and only a regular file, never through a link.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "managed_project.h"
#include "tarn_binary.h"

namespace tarn {
namespace {

namespace stdfs = std::filesystem;
using test::Outcome;
using test::slurp;
using test::write_file;

// Made up for the tests: markers to look for, not credentials.
const std::string kToken = "tok-5b1e77c0d2a9";
const std::string kSshKey = "fake-ssh-key-3c8d41f07e";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SecretSources : public ::testing::Test {
protected:
    SecretSources() {
        write_file(ssh_key, kSshKey);
        write_file(outside / "token.txt", kToken + "\n");
    }

    // `tarn --project {root} {args}` from `cwd`.
    Outcome tarn(const std::string& args, const stdfs::path& cwd) const {
        return test::run_tarn("--project '" + managed.root().string() + "' " + args, cwd);
    }
    void trust(const std::string& config) const {
        managed.write_config(config);
        ASSERT_EQ(tarn("trust", managed.root()).status, 0);
    }
    std::string receipt_log() const { return slurp(project.state_dir / "receipt.jsonl"); }

    test::ManagedProject managed;
    Project project = managed.open();
    stdfs::path home = managed.state.home();
    stdfs::path ssh_key = home / ".ssh" / "id_ed25519";
    stdfs::path outside = home / ".config" / "demo";  // no box writes here
};

// The trusted source names token.txt, taken from where tarn is run. From
// a directory no box writes it is read; once a run replaced the project's
// copy with a link to the user's SSH key or with a FIFO, the next run from
// the project is refused before the box starts, and the key never reaches it.
TEST_F(SecretSources, AFileTheBoxCanReplaceIsNeverRead) {
    trust("[secrets.TOKEN]\nsource = \"file:token.txt\"\n");
    const std::string print = "run sh -c 'echo \"$TOKEN\"'";
    auto control = tarn(print, outside);
    ASSERT_EQ(control.status, 0) << control.err;
    EXPECT_EQ(control.out, kToken + "\n");

    const auto token = managed.root() / "token.txt";
    for (const auto& [attack, now] : std::vector<std::pair<std::string, std::string>>{
             {"ln -s " + ssh_key.string() + " token.txt", "a symbolic link"},
             {"rm -f token.txt; mkfifo token.txt", "a FIFO"}}) {
        auto planted = tarn("run sh -c '" + attack + "'", outside);
        ASSERT_EQ(planted.status, 0) << attack << ": " << planted.err;
        ASSERT_TRUE(stdfs::exists(stdfs::symlink_status(token))) << attack;
        const auto log = receipt_log();

        auto refused = tarn(print, managed.root());
        EXPECT_EQ(refused.status, 2) << attack;
        const auto& err = refused.err;
        EXPECT_TRUE(contains(err, "secret grant 'TOKEN': source file '" + token.string() +
                                      "' lies inside the project directory, which the run phase writes (" +
                                      managed.root().string() + "), where code in that box can replace it "
                                      "between runs, and it is now " + now + ". It was not read."))
            << err;
        EXPECT_TRUE(contains(err, "Move the file outside, e.g. into ~/.config, and point the source there")) << err;
        EXPECT_FALSE(contains(refused.out + refused.err, kSshKey));
        EXPECT_EQ(receipt_log(), log) << "nothing ran";
        EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(token))) << "the planted file is left as it was";
        stdfs::remove(token);
    }
}

// Every place a phase's box writes is refused as a source, each named.
TEST_F(SecretSources, SourcesInAnyPhasesWriteGrantAreRefusedByName) {
    const auto shared = home / "shared";
    stdfs::create_directories(shared);
    struct Case {
        stdfs::path source;
        std::string grant;
    };
    const std::vector<Case> cases{
        {project.state_dir / "venv" / "token", "tarn's state directory for this project"},
        {project.cache_dir / "python" / "token", "tarn's cache, which installs write"},
        {shared / "token", "the [run.fs] write grant \"" + shared.string() + "\" in tarn.toml"},
    };
    for (const auto& c : cases) {
        write_file(c.source, kToken);
        trust("[run.fs]\nwrite = [\"" + shared.string() + "\"]\n\n[secrets.TOKEN]\nsource = \"file:" +
              c.source.string() + "\"\n");
        auto refused = tarn("run true", managed.root());
        EXPECT_EQ(refused.status, 2) << c.source;
        const auto& err = refused.err;
        EXPECT_TRUE(contains(err, "source file '" + c.source.string() + "' lies inside " + c.grant)) << err;
        EXPECT_EQ(receipt_log(), "") << c.source;
    }
}

// Outside every box, a source is still read only from a regular file: not
// through a link, and never waiting on a FIFO that no one writes.
TEST_F(SecretSources, ALinkOrAFifoIsRefusedWithoutReadingIt) {
    const auto link = outside / "link";
    const auto fifo = outside / "fifo";
    stdfs::create_symlink(ssh_key, link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [source, what] : std::vector<std::pair<stdfs::path, std::string>>{
             {outside / "token.txt", ""}, {link, "is a symbolic link"}, {fifo, "is a FIFO, not a regular file"}}) {
        trust("[secrets.TOKEN]\nsource = \"file:" + source.string() + "\"\n");
        auto o = tarn("run sh -c 'echo \"$TOKEN\"'", managed.root());
        if (what.empty()) {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(o.out, kToken + "\n");
            continue;
        }
        EXPECT_EQ(o.status, 2) << source;
        EXPECT_TRUE(contains(o.err, "source file '" + source.string() + "' " + what)) << o.err;
        EXPECT_FALSE(contains(o.out + o.err, kSshKey));
    }
}

}  // namespace
}  // namespace tarn
