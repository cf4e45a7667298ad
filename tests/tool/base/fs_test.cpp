/*
 * Tests the guarded file operations: reading only a regular file, through a descriptor opened
 * without following links and under a size ceiling; writing and copying without following a link;
 * and directory calls whose failures name the path. A refusal is told apart from a plain I/O
 * failure by asking the error for its Refused or Io alternative. Each test builds its links, FIFOs
 * and sized files in its own temporary directory.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tmpdir.h"

namespace tarn::fs {
namespace {

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Follows the intended call order: open_regular with O_NOFOLLOW refuses a link, then read_bounded
// takes ownership of the descriptor. An open failure is passed on unchanged.
Result<std::string> guarded_read(const stdfs::path& p) {
    auto fd = open_regular(p, O_NOFOLLOW);
    if (!fd) return fail(fd.error());
    return read_bounded(std::move(*fd), p);
}

// Gives the refusal's message, or the error's display behind a marker, so a failed expectation
// shows what came back instead of a refusal.
std::string what(const TarnError& e) {
    const auto* r = e.as<TarnError::Refused>();
    return r ? r->what : "not refused: " + e.display();
}

TEST(GuardedRead, RefusesSymlinkFifoAndOversizedFiles) {
    test::TmpDir dir;
    auto target = dir.path() / "real.toml";
    std::ofstream(target) << "x = 1\n";
    auto link = dir.path() / "tarn.toml";
    stdfs::create_symlink(target, link);
    EXPECT_EQ(what(guarded_read(link).error()), link.string() + " is a symbolic link");
    // Without no-follow a link is acceptable.
    auto via_link = open_regular(link, 0);
    ASSERT_TRUE(via_link);
    EXPECT_EQ(*read_bounded(std::move(*via_link), link), "x = 1\n");

    auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nothing ever opens the FIFO for writing, so reaching the next line at all shows the check
    // returned without waiting for a writer.
    EXPECT_EQ(what(guarded_read(fifo).error()), fifo.string() + " is not a regular file");  // and did not block
    EXPECT_EQ(what(guarded_read(dir.path()).error()), dir.path().string() + " is not a regular file");

    auto exact = dir.path() / "exact";
    // The comma expression creates an empty file, lets the stream close at the end of the
    // expression, then yields the path for resize_file. A file of exactly kMaxRead bytes must
    // still be read whole.
    stdfs::resize_file((std::ofstream(exact), exact), kMaxRead);
    auto read = guarded_read(exact);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->size(), kMaxRead);

    auto big = dir.path() / "big";
    stdfs::resize_file((std::ofstream(big), big), kMaxRead + 1);
    // One byte over the ceiling is refused, and the message gives the size rounded to 16 MiB.
    EXPECT_EQ(what(guarded_read(big).error()), big.string() + " is 16 MiB, which is too large to be a real one");
}

TEST(GuardedRead, OtherFailuresAreIoNamingThePath) {
    test::TmpDir dir;
    auto missing = guarded_read(dir.path() / "missing");
    ASSERT_NE(missing.error().as<TarnError::Io>(), nullptr);
    EXPECT_EQ(missing.error().display(), (dir.path() / "missing").string() + ": No such file or directory (os error 2)");

    auto bad = dir.path() / "bad";
    std::ofstream(bad) << "ok \xff";
    EXPECT_NE(guarded_read(bad).error().as<TarnError::Io>(), nullptr);
}

TEST(WriteNoFollow, RefusesLinkAndLeavesTargetUntouched) {
    test::TmpDir dir;
    auto target = dir.path() / "target";
    std::ofstream(target) << "keep";
    auto link = dir.path() / "pyproject.toml";
    stdfs::create_symlink(target, link);
    auto written = write_no_follow(link, "evil");
    EXPECT_EQ(what(written.error()), link.string() + " is a symbolic link");
    EXPECT_EQ(slurp(target), "keep");

    auto plain = dir.path() / "plain";
    // The second text, 6 bytes, is shorter than the first, 13, so only a write that truncates
    // leaves exactly "second".
    ASSERT_TRUE(write_no_follow(plain, "first version"));
    ASSERT_TRUE(write_no_follow(plain, "second"));
    EXPECT_EQ(slurp(plain), "second");
    EXPECT_NE(write_no_follow(dir.path() / "no" / "dir", "x").error().as<TarnError::Io>(), nullptr);

    auto fifo = dir.path() / "uv.lock";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_NE(write_no_follow(fifo, "x").error().as<TarnError::Io>(), nullptr);  // and did not block
}

TEST(CopyNoFollow, CopiesAndRefusesExistingDestinations) {
    test::TmpDir dir;
    auto source = dir.path() / "src";
    std::string content(20000, 'c');
    std::ofstream(source) << content;
    auto dest = dir.path() / "dest";
    ASSERT_TRUE(copy_no_follow(source, dest));
    EXPECT_EQ(slurp(dest), content);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto again = copy_no_follow(source, dest);
    ASSERT_NE(again.error().as<TarnError::Io>(), nullptr);
    // Copying onto an existing destination fails as Io naming the destination, and nothing is
    // overwritten.
    EXPECT_EQ(again.error().as<TarnError::Io>()->path, dest);

    auto link = dir.path() / "link";
    stdfs::create_symlink(dir.path() / "elsewhere", link);
    auto onto_link = copy_no_follow(source, link);
    ASSERT_NE(onto_link.error().as<TarnError::Io>(), nullptr);  // exists, not the symlink refusal
    // The link dangles, so elsewhere still missing shows the copy created nothing through it.
    EXPECT_FALSE(stdfs::exists(dir.path() / "elsewhere"));

    auto src_link = dir.path() / "src_link";
    stdfs::create_symlink(source, src_link);
    EXPECT_EQ(what(copy_no_follow(src_link, dir.path() / "d2").error()), src_link.string() + " is a symbolic link");
}

TEST(DirOps, FailuresNameThePath) {
    test::TmpDir dir;
    auto nested = dir.path() / "a" / "b";
    ASSERT_TRUE(create_dir_all(nested));
    EXPECT_EQ(*canonicalize(dir.path() / "a" / ".." / "a" / "b"), stdfs::canonical(nested));
    ASSERT_TRUE(remove_dir_all(dir.path() / "a"));
    auto missing = canonicalize(nested);
    EXPECT_EQ(missing.error().as<TarnError::Io>()->path, nested);
    std::ofstream(dir.path() / "file");
    // Creating below a regular file fails, and the error names the full requested path, not the
    // file in the way.
    EXPECT_EQ(create_dir_all(dir.path() / "file" / "x").error().as<TarnError::Io>()->path, dir.path() / "file" / "x");
}

}  // namespace
}  // namespace tarn::fs
