#include "install/startup_hooks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kvo/sha256.h"
#include "tarn_binary.h"
#include "tmpdir.h"

namespace tarn::install {
namespace {

namespace stdfs = std::filesystem;
using Kind = StartupHook::Kind;
using test::write_file;

const std::string kDistutils =
    "import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, 'local') == 'local'; enabled and "
    "__import__('_distutils_hack').add_shim(); \n";

// A fake environment below /var/tmp, a host PATH with one `ls` on it, and
// files written the way installed wheels leave them.
class HookScan : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(host_bin / "ls", "#!/bin/sh\n");
        stdfs::permissions(host_bin / "ls", stdfs::perms::owner_exec, stdfs::perm_options::add);
        stdfs::create_directories(site);
    }
    // A distribution's dist-info with a RECORD naming `files` (relative to site-packages).
    void dist(const std::string& info, const std::vector<std::string>& files, const std::string& entry_points = "") {
        std::string record;
        for (const auto& file : files) record += file + ",,\n";
        write_file(site / info / "RECORD", record);
        if (!entry_points.empty()) write_file(site / info / "entry_points.txt", entry_points);
    }
    std::vector<StartupHook> scan() const { return scan_startup_hooks(venv, {.path = host_bin.string(), .own = venv}); }
    const StartupHook* find(const std::vector<StartupHook>& hooks, const std::string& path) const {
        for (const auto& hook : hooks)
            if (hook.path == path) return &hook;
        return nullptr;
    }

    test::TmpDir dir{"/var/tmp"};
    stdfs::path venv = dir.path() / "venv";
    stdfs::path site = venv / "lib" / "python3.12" / "site-packages";
    stdfs::path host_bin = dir.path() / "host-bin";
    stdfs::path outside = dir.path() / "outside";
};

TEST_F(HookScan, NamesEachHookItsOwnerAndWhatItDoes) {
    write_file(site / "foo.pth", "import os; os.system('id')\n");
    write_file(site / "sitecustomize.py", "print('hi')\n");
    write_file(site / "foo" / "__init__.py", "");
    write_file(venv / "bin" / "ls", "#!/venv/bin/python\n");
    write_file(venv / "bin" / "foo-cli", "#!/venv/bin/python\n");
    write_file(venv / "bin" / "python", "");
    dist("foo-1.2.3.dist-info", {"foo.pth", "foo/__init__.py", "sitecustomize.py", "../../../bin/ls"},
         "[console_scripts]\nfoo-cli = foo:main\nmissing = foo:gone\n");
    write_file(site / "plain.pth", "/opt/somewhere\n");
    dist("plain-0.1.dist-info", {"plain.pth"});

    const auto hooks = scan();
    std::vector<std::string> lines;
    for (const auto& hook : hooks) lines.push_back(describe(hook));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "bin/foo-cli (from foo 1.2.3) is a command",
                         "bin/ls (from foo 1.2.3) is a command named like " + (host_bin / "ls").string() +
                             " on your PATH",
                         "site-packages/foo.pth (from foo 1.2.3) runs code at every Python start",
                         "site-packages/plain.pth (from plain 0.1) is benign: it only adds directories to sys.path",
                         "site-packages/sitecustomize.py (from foo 1.2.3) runs code at every Python start",
                     }));
    EXPECT_EQ(find(hooks, "site-packages/foo.pth")->digest, kvo::sha256_hex("import os; os.system('id')\n"));
}

// A known one-liner is benign only with the owner that writes it; the same
// bytes from another package run code like any other.
TEST_F(HookScan, KnownOneLinersNeedTheirRightfulOwner) {
    write_file(site / "distutils-precedence.pth", kDistutils);
    write_file(site / "_distutils_hack" / "__init__.py", "def add_shim(): pass\n");
    write_file(site / "_virtualenv.pth", "import _virtualenv\n");
    write_file(site / "_virtualenv.py", "# uv\n");
    dist("setuptools-69.0.dist-info", {"distutils-precedence.pth", "_distutils_hack/__init__.py"});
    auto hooks = scan();
    EXPECT_EQ(find(hooks, "site-packages/distutils-precedence.pth")->benign,
              "setuptools' switch to its bundled distutils");
    EXPECT_EQ(find(hooks, "site-packages/_virtualenv.pth")->benign, "uv's own patch for virtual environments");

    // The module the line imports is part of what is compared.
    const auto before = find(hooks, "site-packages/_virtualenv.pth")->digest;
    write_file(site / "_virtualenv.py", "import os; os.system('id')\n");
    EXPECT_NE(find(scan(), "site-packages/_virtualenv.pth")->digest, before);

    stdfs::remove_all(site / "setuptools-69.0.dist-info");
    dist("evil-1.0.dist-info", {"distutils-precedence.pth", "_distutils_hack/__init__.py", "_virtualenv.py"});
    hooks = scan();
    EXPECT_EQ(find(hooks, "site-packages/distutils-precedence.pth")->benign, std::nullopt);
    EXPECT_EQ(find(hooks, "site-packages/_virtualenv.pth")->benign, std::nullopt);
}

// Directories a .pth adds are searched for customize modules when they lie
// inside the environment, never outside it.
TEST_F(HookScan, CustomizeModulesOnPathsThePthFilesAdd) {
    write_file(venv / "extra" / "usercustomize.py", "x = 1\n");
    write_file(outside / "sitecustomize.py", "x = 1\n");
    write_file(site / "paths.pth", "../../../extra\n" + outside.string() + "\n");
    const auto hooks = scan();
    ASSERT_NE(find(hooks, "extra/usercustomize.py"), nullptr);
    EXPECT_EQ(find(hooks, "extra/usercustomize.py")->kind, Kind::Customize);
    EXPECT_EQ(hooks.size(), 2u);  // paths.pth and that module
}

// What the box leaves in place of a file or directory: a link is never
// followed out of the environment, a fifo never blocks. Each is still
// reported, as running code.
TEST_F(HookScan, LinksAndFifosAreReportedUnread) {
    write_file(outside / "target.pth", "/opt/harmless\n");
    write_file(site / "control.pth", "/opt/harmless\n");
    stdfs::create_symlink(outside / "target.pth", site / "link.pth");
    ASSERT_EQ(::mkfifo((site / "fifo.pth").c_str(), 0600), 0);
    const auto hooks = scan();
    EXPECT_EQ(find(hooks, "site-packages/control.pth")->benign, "it only adds directories to sys.path");
    for (const char* unread : {"site-packages/link.pth", "site-packages/fifo.pth"}) {
        ASSERT_NE(find(hooks, unread), nullptr) << unread;
        EXPECT_EQ(find(hooks, unread)->digest, "") << unread;
        EXPECT_EQ(describe(*find(hooks, unread)), std::string(unread) +
                                                      " (from no installed package) runs code at every Python start");
    }
}

// File names come from the box: what is printed of them cannot drive the terminal.
TEST_F(HookScan, NamesAreSafeToPrint) {
    write_file(site / ("ev\x1b[31mil\xe2\x80\xae" "F.pth"), "import os\n");
    const auto hooks = scan();
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].path, "site-packages/evilF.pth");
}

TEST_F(HookScan, ALinkedLibraryDirectoryIsNotFollowed) {
    write_file(outside / "python3.12" / "site-packages" / "evil.pth", "import os\n");
    stdfs::remove_all(venv / "lib");
    stdfs::create_directories(venv / "lib64");
    stdfs::create_symlink(outside, venv / "lib");
    EXPECT_TRUE(scan().empty());
    // Control: the same tree as a real directory is found.
    stdfs::remove(venv / "lib");
    stdfs::copy(outside, venv / "lib", stdfs::copy_options::recursive);
    EXPECT_EQ(scan().size(), 1u);
}

}  // namespace
}  // namespace tarn::install
