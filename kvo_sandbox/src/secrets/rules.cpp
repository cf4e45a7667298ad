// The redaction rule table and its one-time compilation.
#include "kvo/secrets/redaction.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace kvo {
namespace {

using namespace std::string_view_literals;

constexpr std::array kAwsPrefixes{"akia"sv, "asia"sv, "abia"sv, "acca"sv, "agpa"sv,
                                  "aida"sv, "aipa"sv, "anpa"sv, "aroa"sv};
constexpr std::array kGcpPrefix{"aiza"sv};
constexpr std::array kGithubPrefixes{"ghp_"sv, "gho_"sv, "ghu_"sv, "ghs_"sv, "ghr_"sv};
constexpr std::array kGithubFinePrefix{"github_pat_"sv};
constexpr std::array kSlackPrefixes{"xoxb-"sv, "xoxa-"sv, "xoxp-"sv, "xoxr-"sv, "xoxs-"sv};
constexpr std::array kStripePrefixes{"sk_live_"sv, "sk_test_"sv, "rk_live_"sv, "rk_test_"sv};
constexpr std::array kAnthropicPrefix{"sk-ant-"sv};
constexpr std::array kOpenAiMarker{"t3blbkfj"sv};
constexpr std::array kJwtOpening{"eyj"sv};
constexpr std::array kPemBegin{"-----begin"sv};
constexpr std::array kPostgres{"postgres://"sv, "postgresql://"sv};
constexpr std::array kMysql{"mysql://"sv};
constexpr std::array kMongo{"mongodb://"sv, "mongodb+srv://"sv};
constexpr std::array kRedis{"redis://"sv};
constexpr std::array kJdbc{"jdbc:"sv};
constexpr std::array kHttp{"http://"sv, "https://"sv};
constexpr std::array kAuthorization{"authorization"sv};

// Rules 1 to 10 are case-sensitive: the vendors' formats fix the case of their
// prefixes, and ignoring it would redact ordinary words and identifiers.
constexpr std::array<SecretRule, 19> kRules{{
    {"AWS_ACCESS_KEY_ID", "AWS access key ID",
     R"(\b(?:AKIA|ASIA|ABIA|ACCA|AGPA|AIDA|AIPA|ANPA|AROA)[A-Z0-9]{16}\b)", kAwsPrefixes,
     std::nullopt, 0.0F},
    {"GCP_API_KEY", "Google Cloud / Maps API key", R"(\bAIza[A-Za-z0-9_\-]{35}\b)", kGcpPrefix,
     std::nullopt, 0.0F},
    {"GITHUB_PAT", "GitHub personal access token", R"(\bgh[pousr]_[A-Za-z0-9]{36}\b)",
     kGithubPrefixes, std::nullopt, 0.0F},
    {"GITHUB_FINE_GRAINED_PAT", "GitHub fine-grained PAT", R"(\bgithub_pat_[A-Za-z0-9_]{82}\b)",
     kGithubFinePrefix, std::nullopt, 0.0F},
    {"SLACK_TOKEN", "Slack token", R"(\bxox[baprs]-[A-Za-z0-9\-]{10,}\b)", kSlackPrefixes,
     std::nullopt, 0.0F},
    {"STRIPE_SECRET_KEY", "Stripe live or test secret key",
     R"(\b[sr]k_(?:live|test)_[A-Za-z0-9]{24,}\b)", kStripePrefixes, std::nullopt, 0.0F},
    {"ANTHROPIC_API_KEY", "Anthropic API key", R"(\bsk-ant-[A-Za-z0-9_\-]{80,}\b)",
     kAnthropicPrefix, std::nullopt, 0.0F},
    {"OPENAI_API_KEY", "OpenAI API key",
     R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{20,256}T3BlbkFJ[A-Za-z0-9_\-]{20,256}\b)", kOpenAiMarker,
     std::nullopt, 0.0F},
    {"JWT", "JSON Web Token",
     R"(\beyJ[A-Za-z0-9_\-]{7,}\.eyJ[A-Za-z0-9_\-]{7,}\.[A-Za-z0-9_\-]{10,}\b)", kJwtOpening,
     std::nullopt, 0.0F},
    {"PRIVATE_KEY_PEM", "Private key PEM block", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)",
     kPemBegin, std::nullopt, 0.0F},
    {"POSTGRES_CONNECTION_STRING", "PostgreSQL connection string with embedded credentials",
     R"((?i)\bpostgres(?:ql)?://[^:@\s/]+:([^@\s/'"]{4,})@)", kPostgres, 1, 2.5F},
    {"MYSQL_CONNECTION_STRING", "MySQL/MariaDB connection string with embedded credentials",
     R"((?i)\bmysql://[^:@\s/]+:([^@\s/'"]{4,})@)", kMysql, 1, 2.5F},
    {"MONGODB_CONNECTION_STRING", "MongoDB connection string with embedded credentials",
     R"((?i)\bmongodb(?:\+srv)?://[^:@\s/]+:([^@\s/'"]{4,})@)", kMongo, 1, 2.5F},
    {"REDIS_CONNECTION_STRING", "Redis connection string with embedded credentials",
     R"((?i)\bredis://[^:@\s/]*:([^@\s/'"]{4,})@)", kRedis, 1, 2.5F},
    {"JDBC_PASSWORD_PARAM", "JDBC URL with embedded password parameter",
     R"((?i)\bjdbc:[a-z][a-z0-9]*:[^\s'"]+[?&]password=([^&\s'"]{4,}))", kJdbc, 1, 2.0F},
    {"HTTP_BASIC_AUTH_URL", "HTTP(S) URL with embedded basic-auth credentials",
     R"((?i)\bhttps?://[A-Za-z0-9._~%+\-]+:([^@\s/'"]{4,})@)", kHttp, 1, 2.5F},
    {"GENERIC_HIGH_ENTROPY", "high-entropy credential-like assignment",
     R"((?i)(?:api[_-]?key|secret[_-]?key|access[_-]?token|auth[_-]?token|client[_-]?secret|password|passwd|private[_-]?key)\s*[:=]\s*['"]([A-Za-z0-9+/=_\-]{20,})['"])",
     {}, 1, 3.5F},
    {"AUTHORIZATION_HEADER", "credential in an Authorization/Proxy-Authorization header",
     R"((?i)(?:proxy-)?authorization\s*:\s*(?:bearer|token|basic|digest)\s+([A-Za-z0-9+/=_.\-]{12,}))",
     kAuthorization, 1, 3.0F},
    {"GENERIC_HIGH_ENTROPY_UNQUOTED", "high-entropy credential-like assignment (unquoted)",
     R"((?i)(?:api[_-]?key|secret[_-]?key|access[_-]?token|auth[_-]?token|client[_-]?secret|password|passwd|token)\s*[:=]\s*([A-Za-z0-9+/=_\-]{20,})(?:\s|$))",
     {}, 1, 3.5F},
}};

// The keyword index keeps one bit per rule and opens each keyword by its
// first two bytes.
static_assert(kRules.size() <= 64);
static_assert(std::ranges::all_of(kRules, [](const SecretRule& rule) {
    return std::ranges::all_of(rule.keywords, [](std::string_view k) { return k.size() >= 2; });
}));

[[noreturn]] void invalid_rule(const SecretRule& rule, int code, PCRE2_SIZE offset) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(code, message.data(), message.size());
    fmt::print(stderr, "invalid secret regex for {}: {} at offset {}\n", rule.id,
               reinterpret_cast<const char*>(message.data()), offset);
    std::abort();
}

CompiledRule compile(const SecretRule& rule) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    // UCP gives \b and \s their Unicode meaning: a no-break space ends a
    // value as a space does, and a letter such as "é" is part of a word.
    pcre2_code* regex =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern.data()), rule.pattern.size(),
                      PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
    if (regex == nullptr) invalid_rule(rule, code, offset);
    // Without JIT support pcre2_match falls back to the interpreter, which
    // gives the same results, only slower.
    pcre2_jit_compile(regex, PCRE2_JIT_COMPLETE);
    return CompiledRule{std::unique_ptr<pcre2_code, RegexFree>(regex), rule};
}

}  // namespace

const std::vector<CompiledRule>& compiled_rules() {
    static const std::vector<CompiledRule> rules = [] {
        std::vector<CompiledRule> compiled;
        compiled.reserve(kRules.size());
        for (const SecretRule& rule : kRules) compiled.push_back(compile(rule));
        return compiled;
    }();
    return rules;
}

}  // namespace kvo
