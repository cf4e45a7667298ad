/*
 * Tests what the entry point uses to report a failure: reflowing text to a width with a hanging
 * indent, clamping exit statuses to 0..255, and rendering a TarnError either as prose with a
 * wrapped hint or as a JSON object. Each error kind's display and hint are checked too.
 */
#include "cli/entry.h"

#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarn {
namespace {

TEST(Wrap, ReflowsAtWhitespaceWithoutSplittingWords) {
    // abcd efgh takes 9 columns; adding ijkl would make 14, past 10, so ijkl starts a new line
    // indented by 4.
    EXPECT_EQ(wrap("abcd efgh ijkl", 10, 4), "abcd efgh\n    ijkl");
    EXPECT_EQ(wrap("  a \t b\n c  ", 74, 4), "a b c");
    std::string long_word(80, 'x');
    // A word of 80 characters, wider than 74, stays whole on a line of its own.
    EXPECT_EQ(wrap("short " + long_word + " tail", 74, 4), "short\n    " + long_word + "\n    tail");
    EXPECT_EQ(wrap("a\u00a0b", 74, 0), "a b");  // Unicode whitespace splits too
}

TEST(ClampStatus, OutOfRangeBecomesOne) {
    // -1 and 300 both become 1, never a wrapped value such as 44 for 300.
    for (auto [in, out] : std::vector<std::pair<int, int>>{{0, 0}, {255, 255}, {300, 1}, {-1, 1}, {42, 42}})
        EXPECT_EQ(clamp_status(in), out) << in;
}

TEST(ReportError, ProseWithWrappedHint) {
    std::ostringstream err;
    report_error(TarnError::NoProject{"/w/x"}, false, err);
    EXPECT_EQ(err.str(),
              "tarn: no Python project found at or above /w/x\n"
              "  tarn looks for tarn.toml, pyproject.toml, or uv.lock\n"
              "  \u2192 run `tarn init` here, or cd into a project with a pyproject.toml\n");

    std::ostringstream refused;
    std::string hint(40, 'h');
    report_error(TarnError::refused("A", "B", hint + " " + hint), false, refused);
    // The hint starts with two spaces and an arrow; its 81 characters do not fit, so the second
    // word wraps with a 4-space indent.
    EXPECT_EQ(refused.str(), "tarn: A\n  B\n  \u2192 " + hint + "\n    " + hint + "\n");
}

TEST(ReportError, JsonObjectWithFixOrNull) {
    std::ostringstream err;
    report_error(TarnError::NoProject{"/w"}, true, err);
    auto doc = nlohmann::json::parse(err.str());
    // In JSON, error holds the same two lines as the prose, and fix holds the hint without its
    // arrow.
    EXPECT_EQ(doc["error"], "no Python project found at or above /w\n  tarn looks for tarn.toml, pyproject.toml, or uv.lock");
    EXPECT_EQ(doc["fix"], "run `tarn init` here, or cd into a project with a pyproject.toml");
    EXPECT_EQ(err.str().substr(0, 13), "{\n  \"error\": ");
    EXPECT_EQ(err.str().back(), '\n');

    std::ostringstream other;
    report_error(TarnError::other("bad \xff byte"), true, other);
    auto doc2 = nlohmann::json::parse(other.str());
    // A kind with no hint gives a null fix, and the invalid byte still leaves parseable JSON with
    // error as its first key.
    EXPECT_TRUE(doc2["fix"].is_null());
    EXPECT_EQ(doc2.begin().key(), "error");
}

TEST(TarnErrorDisplay, EachKind) {
    // display leaves out the third part, which is the hint.
    EXPECT_EQ(TarnError::refused("A", "B", "C").display(), "A\n  B");
    EXPECT_EQ(TarnError(kvo::KvoError::with_path(SysError::from_errno(ENOENT), "/p")).display(),
              "I/O error at /p: No such file or directory (os error 2)");
    EXPECT_EQ(TarnError::config("/t/tarn.toml", "bad key").display(), "/t/tarn.toml: bad key");
    EXPECT_EQ(TarnError::io("/a\xff", SysError::from_errno(EACCES)).display(),
              "/a\uFFFD: Permission denied (os error 13)");
    EXPECT_EQ(TarnError(TarnError::UvMissing{"uv not found"}).hint(),
              "install uv: curl -LsSf https://astral.sh/uv/install.sh | sh");
    EXPECT_FALSE(TarnError::other("x").hint());
}

}  // namespace
}  // namespace tarn
