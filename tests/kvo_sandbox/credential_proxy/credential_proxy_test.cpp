#include "kvo/credential_proxy/credential_proxy.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "credential_proxy/tls_upstream.h"
#include "policy_test_support.h"
#include "run_test_support.h"
#include "socket_test_support.h"

namespace kvo::credential_proxy {
namespace {

using test::dial_local;
using test::first_line;
using test::read_to_end;
using test::send_text;

const std::string token = "kvo-proxy-0123456789abcdef0123456789abcdef";
const std::string real_credential = "sk-real-credential-5f1e";
const std::string bearer_token = "Authorization: Bearer " + token + "\r\n";

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class CredentialProxyTest : public ::testing::Test {
protected:
    void SetUp() override { proxy_ = start(); }

    std::optional<AuthProxyHandle> start(bool bearer = true) {
        auto handle = spawn_to_upstream(upstream_.origin(), "127.0.0.1", {real_credential, bearer}, token,
                                        {upstream_.ca_file()});
        if (!handle) ADD_FAILURE() << handle.error().display();
        return handle ? std::optional<AuthProxyHandle>(std::move(*handle)) : std::nullopt;
    }

    // The whole reply to one request, up to the proxy's close.
    std::string ask(std::string_view request) const {
        const auto client = dial_local(proxy_->port());
        send_text(client.get(), request);
        return read_to_end(client.get());
    }

    static std::string get(std::string_view headers, std::string_view target = "/v1/messages") {
        return fmt::format("GET {} HTTP/1.1\r\n{}\r\n", target, headers);
    }

    test::TlsUpstream upstream_;
    std::optional<AuthProxyHandle> proxy_;
};

TEST_F(CredentialProxyTest, ServesOnlyRequestsCarryingTheTokenExactly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {bearer_token, "HTTP/1.1 200 OK"},
        {"authorization: bearer " + token + "\r\n", "HTTP/1.1 200 OK"},
        {"X-Api-Key: " + token + "\r\n", "HTTP/1.1 200 OK"},
        {"x-api-key:   " + token + "  \r\n", "HTTP/1.1 200 OK"},
        {"Authorization: BEARER " + token + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"Authorization: Bearer  " + token + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"Authorization: Bearer " + token + "0\r\n", "HTTP/1.1 403 Forbidden"},
        {"Authorization: " + token + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"Proxy-Authorization: Bearer " + token + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"x-api-key: " + real_credential + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"", "HTTP/1.1 403 Forbidden"},
    };
    std::size_t served = 0;
    for (const auto& [header, status] : cases) {
        EXPECT_EQ(first_line(ask(get(header))), status) << header;
        served += status.ends_with("200 OK") ? 1 : 0;
    }
    EXPECT_EQ(upstream_.received().size(), served);
}

TEST_F(CredentialProxyTest, AnEmptyTokenAdmitsNothing) {
    auto handle = spawn_to_upstream(upstream_.origin(), "127.0.0.1", {real_credential, true}, "",
                                    {upstream_.ca_file()});
    ASSERT_TRUE(handle) << handle.error().display();
    const auto client = dial_local(handle->port());
    send_text(client.get(), get("Authorization: Bearer \r\nx-api-key:\r\n"));
    EXPECT_EQ(first_line(read_to_end(client.get())), "HTTP/1.1 403 Forbidden");
    EXPECT_TRUE(upstream_.received().empty());
}

TEST_F(CredentialProxyTest, JudgesTheTokenFirstAndForwardsNoMalformedRequest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garbage\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /v1 HTTP/1.1\r\nno colon here\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /v1 HTTP/1.1\r\nno colon here\r\n" + bearer_token + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /v1\r\n" + bearer_token + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /v1 FTP/1.0\r\n" + bearer_token + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"G(T /v1 HTTP/1.1\r\n" + bearer_token + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"POST /v1 HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"POST /v1 HTTP/1.1\r\nContent-Length: -1\r\n" + bearer_token + "\r\n", "HTTP/1.1 400 Bad Request"},
        // A bare line break would let the box write a line of its own to the
        // upstream, after its own headers and before the credential.
        {"GET /v1 HTTP/1.1\r\n" + bearer_token + "X-Note: a\nGET /admin HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
        {"GET /v1 HTTP/1.1\r\n" + bearer_token + "X(Note): a\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
    };
    for (const auto& [request, status] : cases) EXPECT_EQ(first_line(ask(request)), status) << request;
    EXPECT_TRUE(upstream_.received().empty());
}

TEST_F(CredentialProxyTest, TheUpstreamSeesTheRealCredentialAndNoneOfTheBoxs) {
    const std::string box_headers =
        "Host: evil.example\r\n" + bearer_token +
        "X-Api-Key: box-key\r\nProxy-Authorization: Basic Ym94\r\nConnection: keep-alive\r\nTE: trailers\r\n"
        "Keep-Alive: 5\r\nX-Kept: yes\r\nX-Empty:\r\n";
    for (const bool bearer : {true, false}) {
        proxy_ = start(bearer);
        EXPECT_EQ(first_line(ask(get(box_headers, "/v1/messages?beta=true"))), "HTTP/1.1 200 OK");
    }
    const auto received = upstream_.received();
    ASSERT_EQ(received.size(), 2U);
    for (const bool bearer : {true, false}) {
        const auto head = lower(received[bearer ? 0 : 1].head);
        EXPECT_TRUE(head.starts_with("get /v1/messages?beta=true http/1.1\r\n")) << head;
        EXPECT_NE(head.find("\r\nhost: 127.0.0.1\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find(bearer ? "\r\nauthorization: bearer " + lower(real_credential) + "\r\n"
                                   : "\r\nx-api-key: " + lower(real_credential) + "\r\n"),
                  std::string::npos)
            << head;
        EXPECT_NE(head.find("\r\nx-kept: yes\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nx-empty:"), std::string::npos) << head;
        for (const std::string& gone : std::vector<std::string>{lower(token), "evil.example", "box-key",
                                                                 "proxy-authorization", "connection", "\r\nte:",
                                                                 "keep-alive"})
            EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in " << head;
        const auto lines = std::count(head.begin(), head.end(), '\n');
        EXPECT_EQ(lines, 6) << head;  // request line, host, x-kept, x-empty, credential, blank
    }
}

TEST_F(CredentialProxyTest, RefusesTargetsThatLeaveTheOrigin) {
    const std::vector<std::string> request_lines = {
        "GET //evil.example/v1 HTTP/1.1",
        "GET https://evil.example/v1 HTTP/1.1",
        "GET http://127.0.0.1/v1 HTTP/1.1",
        "CONNECT evil.example:443 HTTP/1.1",
        "GET v1/messages HTTP/1.1",
        "GET /v1\\..\\x HTTP/1.1",
        "GET /v1\x7f HTTP/1.1",
        "GET @evil.example/v1 HTTP/1.1",
    };
    for (const auto& line : request_lines)
        EXPECT_EQ(first_line(ask(line + "\r\n" + bearer_token + "\r\n")), "HTTP/1.1 403 Forbidden") << line;
    EXPECT_TRUE(upstream_.received().empty());
    // The control: an ordinary path with a query reaches the upstream as sent.
    EXPECT_EQ(first_line(ask(get(bearer_token, "/v1/models?limit=2"))), "HTTP/1.1 200 OK");
    ASSERT_EQ(upstream_.received().size(), 1U);
    EXPECT_EQ(first_line(upstream_.received()[0].head), "GET /v1/models?limit=2 HTTP/1.1");
}

TEST_F(CredentialProxyTest, HoldsBodiesUpToThirtyTwoMebibytes) {
    struct Case {
        std::string framing, body, status;
        std::size_t forwarded;
    };
    const std::string largest(33554432, 'b');
    const std::vector<Case> cases = {
        {"Content-Length: 33554432\r\n", largest, "HTTP/1.1 200 OK", largest.size()},
        {"Content-Length: 33554433\r\n", "", "HTTP/1.1 413 Payload Too Large", 0},
        {"Content-Length: +5\r\n", "hello", "HTTP/1.1 200 OK", 5},
        {"Content-Length: 5\r\n", "hel", "HTTP/1.1 400 Bad Request", 0},
        {"Content-Length: \r\n", "", "HTTP/1.1 400 Bad Request", 0},
        {"Content-Length: 99999999999999999999\r\n", "", "HTTP/1.1 400 Bad Request", 0},
        {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200 OK", 0},
    };
    std::vector<std::size_t> forwarded;
    for (const auto& c : cases) {
        const auto client = dial_local(proxy_->port());
        send_text(client.get(), "POST /v1/messages HTTP/1.1\r\n" + bearer_token + c.framing + "\r\n" + c.body);
        if (c.body.size() < 5 || c.framing.starts_with("Content-Length: 5")) ::shutdown(client.get(), SHUT_WR);
        EXPECT_EQ(first_line(read_to_end(client.get())), c.status) << c.framing;
        if (c.status.ends_with("200 OK")) forwarded.push_back(c.forwarded);
    }
    const auto received = upstream_.received();
    ASSERT_EQ(received.size(), forwarded.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i].body.size(), forwarded[i]);
        EXPECT_EQ(lower(received[i].head).find("transfer-encoding"), std::string::npos);
    }
}

TEST_F(CredentialProxyTest, RelaysARedirectWithoutFollowingIt) {
    upstream_.answer_with(fmt::format(
        "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:{}/elsewhere\r\nContent-Length: 0\r\n\r\n",
        upstream_.port()));
    const auto reply = ask(get(bearer_token));
    EXPECT_EQ(first_line(reply), "HTTP/1.1 302 Found");
    EXPECT_NE(reply.find(fmt::format("\r\nLocation: https://127.0.0.1:{}/elsewhere\r\n", upstream_.port())),
              std::string::npos);
    EXPECT_EQ(upstream_.received().size(), 1U);
}

TEST_F(CredentialProxyTest, FramesTheRelayedAnswerByClosingTheConnection) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Up: one\r\nX-Bad: a\x01z\r\nKeep-Alive: timeout=5\r\n"
         "Connection: keep-alive\r\n\r\nhello",
         "HTTP/1.1 200 OK\r\nX-Up: one\r\nConnection: close\r\n\r\nhello"},
        {"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\nX-Up: one\r\nX-Up: two\r\nUpgrade: h2c\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 201 Created\r\nX-Up: one\r\nX-Up: two\r\nConnection: close\r\n\r\nhello"},
        {"HTTP/1.1 299 Whatever\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 299 \r\nConnection: close\r\n\r\n"},
    };
    for (const auto& [answer, relayed] : cases) {
        upstream_.answer_with(answer);
        EXPECT_EQ(ask(get(bearer_token)), relayed);
    }
}

TEST_F(CredentialProxyTest, AnUnreachableUpstreamIsABadGateway) {
    const auto closed = test::listen_local();
    const auto port = test::port_of(closed.get());
    ::close(const_cast<UniqueFd&>(closed).release());
    auto handle = spawn_to_upstream(fmt::format("https://127.0.0.1:{}", port), "127.0.0.1", {real_credential, true},
                                    token, {upstream_.ca_file()});
    ASSERT_TRUE(handle) << handle.error().display();
    const auto client = dial_local(handle->port());
    send_text(client.get(), get(bearer_token));
    EXPECT_EQ(read_to_end(client.get()), "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// The connections sit silent, each holding its slot; the probe after them
// is served or refused by the count alone.
TEST_F(CredentialProxyTest, RefusesTheSixtyFifthConnection) {
    for (const auto& [silent, status] : std::vector<std::pair<int, std::string>>{
             {63, "HTTP/1.1 200 OK"}, {64, "HTTP/1.1 503 Service Unavailable"}}) {
        proxy_ = start();
        std::vector<UniqueFd> held;
        for (int i = 0; i < silent; ++i) held.push_back(dial_local(proxy_->port()));
        EXPECT_EQ(first_line(ask(get(bearer_token))), status) << silent;
    }
}

TEST_F(CredentialProxyTest, ASlowRequestHoldsOnlyItsOwnConnection) {
    const auto slow = dial_local(proxy_->port());
    send_text(slow.get(), "POST /v1/messages HTTP/1.1\r\n" + bearer_token + "Content-Length: 100\r\n\r\npartial");
    const auto half = dial_local(proxy_->port());
    send_text(half.get(), "GET /v1/messages HTTP/1.1\r\nX-Api-Ke");
    EXPECT_EQ(first_line(ask(get(bearer_token))), "HTTP/1.1 200 OK");
    EXPECT_EQ(upstream_.received().size(), 1U);
}

TEST(CredentialProxyStart, RefusesAnOriginThatIsNotAUrl) {
    const auto handle = spawn_to_upstream("not a url", "api.example.com", {real_credential, true}, token);
    const auto message = test::metadata_of(handle);
    EXPECT_TRUE(message.starts_with("auth proxy: invalid upstream origin 'not a url': ")) << message;
    EXPECT_EQ(test::metadata_of(KvoResult<void>(tl::unexpected(start_failure(handle.error())))),
              "credential proxy failed to start (" + handle.error().display() +
                  ") — refusing to run the box with its own credentials and the full egress allowlist instead "
                  "(fail-closed).");
}

TEST(CredentialProxyEngagement, OptsOutOnlyOnZeroFalseOrOff) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {" OFF ", true}, {"0", true}, {"False", true}, {"no", false}, {"", false}, {std::nullopt, false},
    };
    const test::ScopedEnv key("ANTHROPIC_API_KEY", real_credential);
    for (const auto& [value, out] : cases) {
        const test::ScopedEnv setting("KVO_CREDENTIAL_PROXY", value);
        EXPECT_EQ(opted_out(), out) << value.value_or("<unset>");
        const auto engaged = engagement_for("agent-claude", true);
        ASSERT_TRUE(engaged);
        EXPECT_EQ(engaged->has_value(), !out) << value.value_or("<unset>");
    }
}

TEST(CredentialProxyEngagement, TakesTheFirstHostCredentialThatIsNotBlank) {
    struct Case {
        std::optional<std::string> auth_token, api_key, oauth;
        std::optional<UpstreamCredential> expected;
    };
    const std::vector<Case> cases = {
        {"tok", "key", "oauth", UpstreamCredential{"tok", true}},
        {" \t ", " key ", std::nullopt, UpstreamCredential{"key", false}},
        {std::nullopt, std::nullopt, "oauth", UpstreamCredential{"oauth", true}},
        {"", " ", std::nullopt, std::nullopt},
    };
    const test::ScopedEnv setting("KVO_CREDENTIAL_PROXY", std::nullopt);
    for (const auto& c : cases) {
        const test::ScopedEnv a("ANTHROPIC_AUTH_TOKEN", c.auth_token);
        const test::ScopedEnv b("ANTHROPIC_API_KEY", c.api_key);
        const test::ScopedEnv o("CLAUDE_CODE_OAUTH_TOKEN", c.oauth);
        const auto engaged = engagement_for("agent-claude", true);
        ASSERT_TRUE(engaged);
        ASSERT_EQ(engaged->has_value(), c.expected.has_value());
        if (!c.expected) continue;
        EXPECT_EQ((*engaged)->runtime, AgentRuntime::Claude);
        EXPECT_EQ((*engaged)->credential.value, c.expected->value);
        EXPECT_EQ((*engaged)->credential.bearer, c.expected->bearer);
        EXPECT_EQ((*engaged)->token.size(), 42U);
    }
    const test::ScopedEnv key("OPENAI_API_KEY", "sk-openai");
    for (const auto& [profile, enabled, engages] : std::vector<std::tuple<std::string, bool, bool>>{
             {"agent-codex", true, true}, {"agent-codex", false, false}, {"tarn-run", true, false}}) {
        const auto engaged = engagement_for(profile, enabled);
        ASSERT_TRUE(engaged);
        EXPECT_EQ(engaged->has_value(), engages) << profile;
    }
}

TEST(CredentialProxyEngagement, MintsAFreshHexTokenPerRun) {
    const auto first = new_client_token();
    const auto second = new_client_token();
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->size(), 42U);
    EXPECT_TRUE(first->starts_with("kvo-proxy-"));
    EXPECT_TRUE(std::all_of(first->begin() + 10, first->end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

TEST(CredentialProxyEngagement, TellsTheBoxWhereTheProxyIs) {
    const EnvPairs claude = {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:41000"},
                             {"ANTHROPIC_AUTH_TOKEN", "t"},
                             {"NO_PROXY", "localhost,127.0.0.1,127.0.0.1"},
                             {"no_proxy", "localhost,127.0.0.1,127.0.0.1"}};
    EXPECT_EQ(box_env_at(AgentRuntime::Claude, "127.0.0.1", 41000, "t"), claude);
    const EnvPairs codex = {{"OPENAI_BASE_URL", "http://gateway:8080"},
                            {"OPENAI_API_KEY", "t"},
                            {"NO_PROXY", "localhost,127.0.0.1,gateway"},
                            {"no_proxy", "localhost,127.0.0.1,gateway"}};
    EXPECT_EQ(box_env_at(AgentRuntime::Codex, "gateway", 8080, "t"), codex);
}

TEST(CredentialProxyScrub, TakesTheAgentsCredentialOutOfTheBox) {
    const test::TempDir dir;
    const auto claude = dir.path() / "claude-copy";
    const auto other = dir.path() / "other-copy";
    std::filesystem::create_directories(claude);
    std::filesystem::create_directories(other);
    test::write_text(claude / ".credentials.json", real_credential);
    test::write_text(other / ".credentials.json", "kept");
    ResolvedPolicy policy = test::policy_for(IsolationClaim::Supervised);
    policy.home_binds = {{claude, "/home/u/.claude"}, {other, "/home/u/.config"}};
    policy.profile.env_pass = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN", "PATH"};
    EnvPairs env = {{"ANTHROPIC_AUTH_TOKEN", real_credential}, {"LANG", "C"}};
    ASSERT_TRUE(scrub_box(policy, env, AgentRuntime::Claude));
    EXPECT_FALSE(std::filesystem::exists(claude / ".credentials.json"));
    EXPECT_TRUE(std::filesystem::exists(other / ".credentials.json"));
    EXPECT_EQ(policy.profile.env_pass, std::vector<std::string>{"PATH"});
    EXPECT_EQ(env, (EnvPairs{{"LANG", "C"}}));
    // Already gone is no failure.
    EXPECT_TRUE(scrub_box(policy, env, AgentRuntime::Claude));
}

}  // namespace
}  // namespace kvo::credential_proxy
