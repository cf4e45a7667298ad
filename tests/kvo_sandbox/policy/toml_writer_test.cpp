/*
 * Tests the TOML writer, which turns an ordered Table of Values into text or returns an error
 * message. Top-level scalars are written first. Each top-level table becomes a [section], and
 * tables or arrays nested deeper are written inline. The helper written turns a write error into a
 * test failure and an empty string. The helper parsed reads the output back with toml++, so that
 * every test also shows the text is valid TOML.
 */
#include "kvo/policy/toml_writer.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace kvo::toml_writer {

namespace {

Value text(const char* s) { return Value::text(s); }

std::string written(const Table& doc) {
    auto out = write(doc);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or("");
}

toml::table parsed(const std::string& text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        ADD_FAILURE() << "not TOML: " << e.description() << "\n" << text;
        return {};
    }
}

}  // namespace

// Keys keep the order they were inserted in, not sorted order: "zeta" comes before "alpha". An
// empty table is written inline as {}.
TEST(TomlWriter, KeepsKeyOrderAndWritesNestedValuesInline) {
    const Table doc{
        {"zeta", text("z")},
        {"alpha", Value::integer(7)},
        {"section",
         Value::table({
             {"list", Value::array({text("b"), text("a")})},
             {"empty", Value::array({})},
             {"records", Value::array({Value::table({{"name", text("n")}, {"flag", Value::boolean(false)}})})},
             {"ok", Value::boolean(true)},
         })},
        {"after", Value::table({{"k", Value::table({})}})},
    };
    EXPECT_EQ(written(doc),
              "zeta = \"z\"\n"
              "alpha = 7\n"
              "\n"
              "[section]\n"
              "list = [\"b\", \"a\"]\n"
              "empty = []\n"
              "records = [{ name = \"n\", flag = false }]\n"
              "ok = true\n"
              "\n"
              "[after]\n"
              "k = {}\n");
}

TEST(TomlWriter, StringsAndKeysParseBackUnchanged) {
    // Each sample is written as a value, inside a quoted key, and as the key of a nested table. An
    // empty sample is replaced by "e" when it is used as that nested key.
    const std::string samples[] = {
        "plain",
        "quote \" inside",
        "back\\slash",
        "line\nbreak\r\n",
        "tab\there",
        "bell\x07nul",
        std::string("nul\0byte", 8),
        "del\x7f",
        "é ✓ 🐍",
        "\b\f",
        "c1 \u009b\u0085",
        "\x1b]0;x\x07\x1b[2J",
        "",
    };
    for (const std::string& s : samples) {
        const std::string key = "key with \"" + s + "\"";
        const std::string doc =
            written({{key, Value::text(s)}, {"t", Value::table({{s.empty() ? "e" : s, Value::integer(1)}})}});
        // No raw control character reaches the file (a line ends each entry).
        for (size_t i = 0; i < doc.size(); ++i) {
            const auto c = static_cast<unsigned char>(doc[i]);
            // C1 control characters U+0080 to U+009F are encoded in UTF-8 as 0xC2 followed by 0x80
            // to 0x9F, so they must appear only in escaped form.
            const bool c1 = c == 0xC2 && i + 1 < doc.size() && static_cast<unsigned char>(doc[i + 1]) <= 0x9F;
            // The only raw control byte allowed is the newline that ends each entry. Tabs, DEL and
            // C1 characters must all be escaped.
            EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F || c1) << i << " in " << doc;
        }
        const toml::table back = parsed(doc);
        EXPECT_EQ(back[key].value<std::string>(), s) << doc;
        EXPECT_EQ(back["t"][s.empty() ? "e" : s].value<std::int64_t>(), 1) << doc;
    }
}

TEST(TomlWriter, IntegersUpToTheSignedLimitParseBack) {
    // The largest signed 64-bit value is the largest integer the writer accepts. It is passed as
    // unsigned to test the upper edge of the range.
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const toml::table back = parsed(written({{"n", Value::integer(max)}, {"z", Value::integer(0)}}));
    EXPECT_EQ(back["n"].value<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(back["z"].value<std::int64_t>(), 0);
}

TEST(TomlWriter, RefusesWhatTomlCannotHoldUnchanged) {
    // This value is one past INT64_MAX, which is the smallest unsigned value TOML cannot hold.
    const auto too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    const struct {
        Table doc;
        std::string error;
    } cases[] = {
        {{{"n", Value::integer(too_big)}}, "integer 9223372036854775808 is beyond TOML's signed 64-bit range"},
        {{{"s", Value::table({{"list", Value::array({Value::text("ok"), Value::text("bad\xff")})}})}},
         "text is not valid UTF-8"},
        {{{"bad\xc3", text("v")}}, "text is not valid UTF-8"},
        {{{"t", Value::table({})}, {"late", text("v")}},
         "key 'late' follows a table, which would change the key order"},
    };
    // The cases cover invalid UTF-8 in a nested array value and in a key. They also cover a
    // top-level key placed after a table, which a TOML reader would assign to that table.
    for (const auto& c : cases) {
        auto out = write(c.doc);
        ASSERT_FALSE(out.has_value()) << *out;
        EXPECT_EQ(out.error(), c.error);
    }
}

}  // namespace kvo::toml_writer
