/*
 * Tests the text and file helpers: stripping terminal escapes and control characters from text
 * meant for a terminal, keeping only a string's tail, formatting byte counts, summing a
 * directory's size, hashing a regular file, and expanding a leading tilde from HOME.
 */
#include "base/util.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "tmpdir.h"

namespace tarn::util {
namespace {

TEST(Sanitize, DropsEscapesControlsAndBidiOverrides) {
    struct Case { std::string in, out; };
    // Covers CSI sequences, OSC ended by BEL or by ESC backslash, an OSC never ended (the rest is
    // dropped), a two-byte escape, a trailing ESC, line breaks, C0 and DEL but not tab, and
    // bidirectional controls. C1 characters are kept, and an invalid byte becomes U+FFFD.
    for (const auto& c : std::vector<Case>{
             {"a\x1b[31mred\x1b[0m", "ared"},
             {"x\x1b]0;title\x07y", "xy"},
             {"x\x1b]0;title\x1b\\y", "xy"},
             {"x\x1b]0;ti\x1bZtle\x07y", "xy"},  // stray ESC inside OSC
             {"x\x1b]unterminated", "x"},
             {"a\x1b" "Mb", "ab"},
             {"end\x1b", "end"},
             {"line\nbreak\r", "linebreak"},
             {"t\tab\x01\x7f", "t\tab"},
             {"safe\u202Eevil\u2066x\u2069", "safeevilx"},
             {"c1 \u0085\u009f kept", "c1 \u0085\u009f kept"},
             {"bad \xff", "bad \uFFFD"},
         })
        EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(SanitizeMultiline, LineByLine) {
    EXPECT_EQ(sanitize_multiline("a\x1b[1m\r\nb\n"), "a\nb");
    EXPECT_EQ(sanitize_multiline("one\n\nthree"), "one\n\nthree");
    EXPECT_EQ(sanitize_multiline(""), "");
}

TEST(Tail, CutsAtCharacterBoundary) {
    // The limit counts bytes: αβγ is 6 bytes, the last 3 start inside β, so the cut moves forward
    // to γ, and an ellipsis marks what was lost.
    EXPECT_EQ(tail("αβγ", 3), "…γ");
    EXPECT_EQ(tail("αβγ", 10), "αβγ");
    EXPECT_EQ(tail("abcdef", 2), "…ef");
}

TEST(HumanBytes, Units) {
    // TiB is the top unit, so 2^50 bytes reads as 1024.0 TiB.
    for (auto [n, text] : std::vector<std::pair<uint64_t, std::string>>{
             {0, "0 B"}, {512, "512 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
             {1048576, "1.0 MiB"}, {1ull << 50, "1024.0 TiB"}})
        EXPECT_EQ(human_bytes(n), text);
}

TEST(Files, DirSizeAndSha256) {
    test::TmpDir dir;
    std::ofstream(dir.path() / "a") << "abc";
    std::filesystem::create_directory(dir.path() / "sub");
    std::ofstream(dir.path() / "sub" / "b") << "12345";
    std::filesystem::create_symlink(dir.path() / "a", dir.path() / "link");
    // a (3 bytes) plus sub/b (5) make 8; the link to a adds nothing.
    EXPECT_EQ(dir_size(dir.path()), 8u);
    EXPECT_EQ(dir_size(dir.path() / "missing"), 0u);

    EXPECT_EQ(sha256_file(dir.path() / "a"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A link, a directory and a missing path all give no digest.
    EXPECT_FALSE(sha256_file(dir.path() / "link"));
    EXPECT_FALSE(sha256_file(dir.path() / "sub"));
    EXPECT_FALSE(sha256_file(dir.path() / "missing"));
}

TEST(ExpandTilde, OnlyLoneTildeOrTildeSlash) {
    const char* saved = std::getenv("HOME");
    std::string restore = saved ? saved : "";
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(expand_tilde("~"), "/home/u");
    EXPECT_EQ(expand_tilde("~/x/y"), "/home/u/x/y");
    EXPECT_EQ(expand_tilde("~user/x"), "~user/x");
    EXPECT_EQ(expand_tilde("a/~"), "a/~");
    ::setenv("HOME", "", 1);
    EXPECT_EQ(expand_tilde("~"), "~");
    ::unsetenv("HOME");
    EXPECT_EQ(expand_tilde("~/x"), "~/x");
    // HOME is put back only if it was set; otherwise the unsetenv above has already restored it.
    if (saved) ::setenv("HOME", restore.c_str(), 1);
}

}  // namespace
}  // namespace tarn::util
