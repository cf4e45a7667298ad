#include "kvo/secrets/redaction.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvo/error.h"

namespace kvo {
namespace {

// Test tokens are assembled from a repeated unit so that none of them is, or
// looks like, a real credential.
std::string rep(std::string_view unit, std::size_t length) {
    std::string out;
    while (out.size() < length) out += unit;
    out.resize(length);
    return out;
}

const std::string kMarker = "‹redacted›";
// 20 distinct characters: 4.32 bits per byte, above every threshold.
const std::string kHigh = "abcdefghijklmnopqrst";
// 8 distinct characters: 3.0 bits per byte.
const std::string kPass = "abcdefgh";

bool rule_matches(std::string_view id, std::string_view text) {
    const auto& rules = compiled_rules();
    const auto it = std::ranges::find(rules, id, [](const CompiledRule& r) { return r.rule.id; });
    if (it == rules.end()) return false;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(it->regex.get(), nullptr);
    const int rc = pcre2_match(it->regex.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                               text.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc > 0;
}

TEST(CompiledRules, HoldsTheTableInOrder) {
    const std::vector<std::string_view> ids{
        "AWS_ACCESS_KEY_ID",          "GCP_API_KEY",
        "GITHUB_PAT",                 "GITHUB_FINE_GRAINED_PAT",
        "SLACK_TOKEN",                "STRIPE_SECRET_KEY",
        "ANTHROPIC_API_KEY",          "OPENAI_API_KEY",
        "JWT",                        "PRIVATE_KEY_PEM",
        "POSTGRES_CONNECTION_STRING", "MYSQL_CONNECTION_STRING",
        "MONGODB_CONNECTION_STRING",  "REDIS_CONNECTION_STRING",
        "JDBC_PASSWORD_PARAM",        "HTTP_BASIC_AUTH_URL",
        "GENERIC_HIGH_ENTROPY",       "AUTHORIZATION_HEADER",
        "GENERIC_HIGH_ENTROPY_UNQUOTED"};
    const auto& rules = compiled_rules();
    ASSERT_EQ(rules.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(rules[i].rule.id, ids[i]);
    EXPECT_EQ(&compiled_rules(), &rules);
}

struct Case {
    std::string rule;  // the rule a positive sample is for; empty for a near miss
    std::string line;
    std::string expected;
};

std::vector<Case> cases() {
    const std::string aws = "AKIA" + rep("FAKE", 16);
    const std::string jwt =
        "eyJ" + rep("fake", 7) + ".eyJ" + rep("fake", 7) + "." + rep("sig_", 10);
    return {
        {"AWS_ACCESS_KEY_ID", "key " + aws + " used", "key " + kMarker + " used"},
        {"", "key " + rep("akiafake", 20), "key " + rep("akiafake", 20)},  // wrong case
        {"", "key " + aws + "X", "key " + aws + "X"},                       // 17 characters
        {"GCP_API_KEY", "maps=" + ("AIza" + rep("Fake_", 35)), "maps=" + kMarker},
        {"GITHUB_PAT", "push " + ("ghp_" + rep("Fake", 36)), "push " + kMarker},
        {"", "push GHP_" + rep("Fake", 36), "push GHP_" + rep("Fake", 36)},  // wrong case
        {"GITHUB_FINE_GRAINED_PAT", "t " + ("github_pat_" + rep("Fake_", 82)), "t " + kMarker},
        {"SLACK_TOKEN", "slack " + ("xoxb-" + rep("fake-", 12)) + " ok",
         "slack " + kMarker + " ok"},
        {"STRIPE_SECRET_KEY", "stripe " + ("sk_live_" + rep("Fake", 24)),
         "stripe " + kMarker},
        {"", "stripe sk_live_" + rep("Fake", 23), "stripe sk_live_" + rep("Fake", 23)},
        {"ANTHROPIC_API_KEY", "k=" + ("sk-ant-" + rep("Fake", 80)), "k=" + kMarker},
        {"OPENAI_API_KEY",
         "k " + ("sk-proj-" + rep("fake", 20) + "T3BlbkFJ" + rep("fake", 20)),
         "k " + kMarker},
        {"", "k sk-" + rep("fake", 20) + "t3blbkfj" + rep("fake", 20),  // wrong case
         "k sk-" + rep("fake", 20) + "t3blbkfj" + rep("fake", 20)},
        {"JWT", "jwt " + jwt + " end", "jwt " + kMarker + " end"},
        {"PRIVATE_KEY_PEM", "-----BEGIN RSA PRIVATE KEY-----", kMarker},
        {"PRIVATE_KEY_PEM", "x-----BEGIN PRIVATE KEY-----x", "x" + kMarker + "x"},
        {"", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
        {"", "-----begin rsa private key-----", "-----begin rsa private key-----"},
        {"", rep("QUJD", 64), rep("QUJD", 64)},  // a Base64 line of a PEM block
        {"POSTGRES_CONNECTION_STRING", "postgresql://app:" + kPass + "@db:5432/app",
         "postgresql://app:" + kMarker + "@db:5432/app"},
        {"", "postgres://app:aaaaaaaa@db/app", "postgres://app:aaaaaaaa@db/app"},
        {"MYSQL_CONNECTION_STRING", "MYSQL://root:" + kPass + "@db",
         "MYSQL://root:" + kMarker + "@db"},
        {"MONGODB_CONNECTION_STRING", "mongodb+srv://u:" + kPass + "@c0.example.invalid",
         "mongodb+srv://u:" + kMarker + "@c0.example.invalid"},
        {"REDIS_CONNECTION_STRING", "redis://:" + kPass + "@cache:6379",
         "redis://:" + kMarker + "@cache:6379"},
        {"JDBC_PASSWORD_PARAM", "jdbc:postgresql://db/app?user=a&password=abcd&ssl=1",
         "jdbc:postgresql://db/app?user=a&password=" + kMarker + "&ssl=1"},
        {"", "jdbc:postgresql://db/app?password=abca", "jdbc:postgresql://db/app?password=abca"},
        {"HTTP_BASIC_AUTH_URL", "GET https://user:" + kPass + "@example.invalid/simple",
         "GET https://user:" + kMarker + "@example.invalid/simple"},
        {"", "GET https://example.invalid:8080/simple", "GET https://example.invalid:8080/simple"},
        {"GENERIC_HIGH_ENTROPY", "password=\"" + kHigh + "\"",
         "password=\"" + kMarker + "\""},
        {"", "password=\"" + rep("abcdefgh", 20) + "\"",  // 2.97 bits per byte
         "password=\"" + rep("abcdefgh", 20) + "\""},
        {"AUTHORIZATION_HEADER", "Authorization: Bearer abcdefghijkl",
         "Authorization: Bearer " + kMarker},
        {"", "Authorization: Bearer aaaaaaaaaaaa", "Authorization: Bearer aaaaaaaaaaaa"},
        {"GENERIC_HIGH_ENTROPY_UNQUOTED", "export ACCESS_TOKEN=" + kHigh,
         "export ACCESS_TOKEN=" + kMarker},
        // Unicode white space (here a no-break space) ends the value too.
        {"GENERIC_HIGH_ENTROPY_UNQUOTED", "token: " + kHigh + "\u00A0ok",
         "token: " + kMarker + "\u00A0ok"},
        {"", "token=" + kHigh + ",", "token=" + kHigh + ","},
    };
}

TEST(RedactLine, EachRuleRedactsItsFormatAndSparesNearMisses) {
    std::set<std::string> covered;
    for (const Case& c : cases()) {
        EXPECT_EQ(redact_line(c.line), c.expected) << c.line;
        if (c.rule.empty()) continue;
        EXPECT_TRUE(rule_matches(c.rule, c.line)) << c.rule << ": " << c.line;
        covered.insert(c.rule);
    }
    EXPECT_EQ(covered.size(), compiled_rules().size());
}

TEST(RedactLine, MergesTouchingAndOverlappingSecrets) {
    const std::string pem = "-----BEGIN PRIVATE KEY-----";
    EXPECT_EQ(redact_line(pem + pem + " " + pem), kMarker + " " + kMarker);
    // The unquoted assignment claims the whole value, the API-key rule a part
    // of it that starts later and ends sooner.
    const std::string key = "AIza" + rep("abcdefghijklmnopqrstuvwxyz0123456789", 35);
    EXPECT_EQ(redact_line("api_key=xy+" + key + "+/z end"), "api_key=" + kMarker + " end");
}

TEST(RedactText, KeepsTextWithoutSecretsByteForByte) {
    for (const std::string text :
         {"", "\n\n\n", "plain line\r\nnext\r\n", "no terminator", "a\r\rb\n\r\n",
          "Compiling foo.cpp: warning: x = 1\n  Downloading numpy (15.2MiB)\n",
          "caf\u00e9 \u2713\n"})
        EXPECT_EQ(redact_text(text), text);
}

TEST(RedactText, RedactsLineByLineKeepingTerminators) {
    const std::string text = "a\r\npostgres://u:" + kPass + "@h\r\nb\npostgres://u:" + kPass + "@h";
    EXPECT_EQ(redact_text(text),
              "a\r\npostgres://u:" + kMarker + "@h\r\nb\npostgres://u:" + kMarker + "@h");
}

TEST(RedactText, InvalidUtf8IsReplacedAndStillRedacted) {
    const std::string text = "\xff\xfe junk \xe2\x9c\n password=\"" + kHigh + "\" \xc3";
    const std::string out = redact_text(text);
    EXPECT_EQ(out, "\uFFFD\uFFFD junk \uFFFD\uFFFD\n password=\"" + kMarker + "\" \uFFFD");
    EXPECT_EQ(lossy_utf8(out), out);
    EXPECT_EQ(redact_line("\xed\xa0\x80 token=" + kHigh),
              "\uFFFD\uFFFD\uFFFD token=" + kMarker);
}

TEST(RedactText, ThreadsRedactConcurrently) {
    const std::string text = "x\nAuthorization: Bearer abcdefghijkl\ny\n";
    const std::string expected = "x\nAuthorization: Bearer " + kMarker + "\ny\n";
    std::vector<std::string> results(4);
    {
        std::vector<std::jthread> threads;
        for (std::string& result : results)
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) result = redact_text(text);
            });
    }
    for (const std::string& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace kvo

namespace kvo {
namespace {

// A confined program can print lines built to make the engine backtrack from
// every position. Past the search budget the rest of the line is hidden, so
// nothing unexamined is kept; the speed of this is measured by redact_bench.
TEST(RedactLine, BacktrackingBombIsHiddenNotSlow) {
    std::string bomb;
    while (bomb.size() < 200000) bomb += "token=";
    EXPECT_EQ(redact_line("ok " + bomb + ","), kMarker);
}

}  // namespace
}  // namespace kvo
