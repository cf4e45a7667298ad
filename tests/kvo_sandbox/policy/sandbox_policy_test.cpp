/*
 * Tests the sandbox policy module: how isolation claim names are parsed, what each built-in
 * profile grants, the TOML text of a resolved policy and the digest taken over it, how browser
 * deny entries are checked, and how the agent runtime is chosen. The helpers wrap a profile in a
 * ResolvedPolicy whose claim matches the profile's isolation. When text or a digest cannot be
 * produced, they record a failure and still return an empty string, so the test goes on and the
 * later comparisons fail with readable values. full_profile fills every optional field, so each
 * key of the text form can be checked for order and presence.
 */
#include "kvo/policy/sandbox_policy.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "policy_test_support.h"

namespace kvo {

namespace {

// If the error is of another kind, the returned text names that error, so a comparison against an
// expected Metadata message fails and shows what actually came back.
std::string metadata_message(const KvoError& e) {
    const auto* m = std::get_if<KvoError::Metadata>(&e.kind());
    return m ? m->message : "not a Metadata error: " + e.display();
}

// The claim is read from profile.isolation before the profile is moved into the policy, so the
// claim and the profile agree in every test that uses this helper.
ResolvedPolicy resolved(Profile profile) {
    ResolvedPolicy policy;
    policy.claim = profile.isolation;
    policy.profile = std::move(profile);
    return policy;
}

std::string toml_of(const ResolvedPolicy& policy) {
    auto text = policy.to_toml();
    // EXPECT_TRUE records the failure without ending the test, and value_or("") then gives an
    // empty string for the comparisons that follow.
    EXPECT_TRUE(text.has_value()) << text.error().display();
    return text.value_or("");
}

std::string digest_of(const ResolvedPolicy& policy) {
    auto digest = policy.digest();
    EXPECT_TRUE(digest.has_value()) << digest.error().display();
    return digest.value_or("");
}

// Every field set, so that every key of the text form appears.
Profile full_profile() {
    // This starts from the Supervised built-in and sets every optional field below. The first
    // secret grant carries only its name, with three nullopts, while the second sets all four.
    // Both text tests depend on that difference.
    Profile p = Profile::builtin("agent", IsolationClaim::Supervised);
    p.net_egress = {"pypi.org", "*.example.com:443"};
    p.secrets = {"TOKEN"};
    p.secret_grants = {{"TOKEN", std::nullopt, std::nullopt, std::nullopt}, {"KEY", "file:/run/key", "file", "1h"}};
    p.auth = {{"api.github.com", "GH_REAL", "GH_BASE", "GH_TOKEN"}};
    p.fsize_bytes = 1024;
    p.cpu_secs = 60;
    p.tools = {"python"};
    p.image = "debian:12";
    p.private_paths = {{".cache", "cache", true}};
    p.allow_command_extractors = true;
    p.shell_rcfile = "/etc/rc";
    p.persona = {"persona.md"};
    p.unix_sockets = true;
    p.mach_iokit = true;
    p.loopback_ports = {8080, 65535};
    p.engine = BrowserEngine::KvoLight;
    p.browser_deny = {"click"};
    return p;
}

}  // namespace

// Parsing trims surrounding whitespace and ignores case, so " PROCESS\t" and "microVM" are
// accepted, and "Hardened_Container" matches the hyphenated name.
TEST(IsolationClaim, ParsesTrimmedLowerCasedNames) {
    const struct {
        const char* text;
        IsolationClaim claim;
    } cases[] = {
        {"workspace", IsolationClaim::Workspace},
        {" PROCESS\t", IsolationClaim::Process},
        {"Supervised", IsolationClaim::Supervised},
        {"container\n", IsolationClaim::Container},
        {"hardened-container", IsolationClaim::HardenedContainer},
        {" Hardened_Container ", IsolationClaim::HardenedContainer},
        {"microVM", IsolationClaim::Microvm},
    };
    for (const auto& c : cases) {
        auto claim = parse_isolation_claim(c.text);
        ASSERT_TRUE(claim.has_value()) << c.text;
        EXPECT_EQ(*claim, c.claim) << c.text;
        // Parsing the canonical name from to_text must give the same claim back, so each claim
        // survives a round trip through its text.
        EXPECT_EQ(parse_isolation_claim(to_text(c.claim)), c.claim);
    }
    EXPECT_EQ(to_text(IsolationClaim::HardenedContainer), "hardened-container");
}

TEST(IsolationClaim, RefusesUnknownNamesShowingTheNormalisedText) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {{"Micro VM", "micro vm"}, {"", ""}, {" Sandbox ", "sandbox"}};
    // The error quotes the text after trimming and lower-casing: " Sandbox " is shown as
    // "sandbox". The inner space of "Micro VM" stays, which is why that name does not match
    // "microvm".
    for (const auto& c : cases) {
        auto claim = parse_isolation_claim(c.text);
        ASSERT_FALSE(claim.has_value()) << c.text;
        EXPECT_EQ(metadata_message(claim.error()),
                  std::string("unknown isolation claim '") + c.shown +
                      "' (expected workspace|process|supervised|container|hardened-container|microvm)");
    }
}

// The Workspace tier grants no reads or writes, keeps the host network, and still has the same
// deny list as the other tiers.
TEST(BuiltinProfile, WorkspaceHasNoGrantsAndTheHostNetwork) {
    const Profile p = Profile::builtin("x", IsolationClaim::Workspace);
    EXPECT_EQ(p.name, "x");
    EXPECT_EQ(p.isolation, IsolationClaim::Workspace);
    EXPECT_TRUE(p.fs_read.empty());
    EXPECT_TRUE(p.fs_write.empty());
    EXPECT_EQ(p.fs_deny, (std::vector<std::string>{"~/.ssh", "~/.aws", "~/.config/gh", "$REPO/.git/hooks"}));
    EXPECT_EQ(p.net_mode, NetMode::Host);
    EXPECT_EQ(p.env_pass, (std::vector<std::string>{"PATH", "HOME", "LANG", "TERM", "COLORTERM"}));
    EXPECT_EQ(p.mem_bytes, 4294967296U);
    EXPECT_EQ(p.max_procs, 256U);
    EXPECT_EQ(p.wall_secs, 1800U);
    // Every optional limit, the image, the rc file and the browser engine are unset in a built-in
    // profile.
    EXPECT_FALSE(p.fsize_bytes || p.cpu_secs || p.image || p.shell_rcfile || p.engine);
}

TEST(BuiltinProfile, OtherClaimsReadTheSystemAndDenyTheNetwork) {
    // Process, Supervised and Microvm share one read list and allow writes only to $WORK and two
    // device nodes. Their network mode is deny.
    for (auto claim : {IsolationClaim::Process, IsolationClaim::Supervised, IsolationClaim::Microvm}) {
        const Profile p = Profile::builtin("x", claim);
        EXPECT_EQ(p.isolation, claim);
        EXPECT_EQ(p.fs_read,
                  (std::vector<std::string>{"/usr", "/lib", "/lib64", "/bin", "/sbin", "/etc", "/nix", "/opt", "/tmp",
                                            "/dev/null", "/dev/zero", "/dev/urandom", "/proc"}));
        EXPECT_EQ(p.fs_write, (std::vector<std::string>{"$WORK", "/dev/null", "/dev/zero"}));
        EXPECT_EQ(p.fs_deny, Profile::builtin("x", IsolationClaim::Workspace).fs_deny);
        EXPECT_EQ(p.net_mode, NetMode::Deny);
    }
}

// The text is what every recorded digest was taken over: a layout change
// here silently invalidates every digest already recorded.
TEST(PolicyText, BuiltinProfileTextAndDigestAreStable) {
    // Only the fields that a built-in profile sets appear in the text, so optional keys such as
    // fsize_bytes are absent. The audit section shows the default capture, "signal".
    const ResolvedPolicy policy = resolved(Profile::builtin("x", IsolationClaim::Process));
    EXPECT_EQ(toml_of(policy),
              "claim = \"process\"\n"
              "\n"
              "[profile]\n"
              "name = \"x\"\n"
              "isolation = \"process\"\n"
              "fs_read = [\"/usr\", \"/lib\", \"/lib64\", \"/bin\", \"/sbin\", \"/etc\", \"/nix\", \"/opt\", \"/tmp\", "
              "\"/dev/null\", \"/dev/zero\", \"/dev/urandom\", \"/proc\"]\n"
              "fs_write = [\"$WORK\", \"/dev/null\", \"/dev/zero\"]\n"
              "fs_deny = [\"~/.ssh\", \"~/.aws\", \"~/.config/gh\", \"$REPO/.git/hooks\"]\n"
              "net_mode = \"deny\"\n"
              "net_egress = []\n"
              "secrets = []\n"
              "mem_bytes = 4294967296\n"
              "max_procs = 256\n"
              "wall_secs = 1800\n"
              "tools = []\n"
              "env_pass = [\"PATH\", \"HOME\", \"LANG\", \"TERM\", \"COLORTERM\"]\n"
              "\n"
              "[audit]\n"
              "capture = \"signal\"\n");
    // sha256sum of the text above.
    EXPECT_EQ(digest_of(policy), "224a6f1bdfa5de887d4dba4e793839388bbad304d5495b796c7da20d489ed058");
}

TEST(PolicyText, FullProfileKeepsFieldOrderAndParsesBack) {
    // Setting the audit capture to All checks that a non-default audit value also reaches the
    // text.
    ResolvedPolicy policy = resolved(full_profile());
    policy.audit.capture = AuditCapture::All;
    const std::string text = toml_of(policy);
    const std::vector<std::string> keys = {"claim",          "[profile]",
                                           "name",           "isolation",
                                           "fs_read",        "fs_write",
                                           "fs_deny",        "net_mode",
                                           "net_egress",     "secrets",
                                           "secret_grants",  "auth",
                                           "mem_bytes",      "max_procs",
                                           "wall_secs",      "fsize_bytes",
                                           "cpu_secs",       "tools",
                                           "image",          "env_pass",
                                           "private_paths",  "allow_command_extractors",
                                           "shell_rcfile",   "persona",
                                           "unix_sockets",   "mach_iokit",
                                           "loopback_ports", "engine",
                                           "browser_deny",   "[audit]",
                                           "capture"};
    // Each key must start a line, and each search begins one character past the previous match, so
    // a key that appears out of order fails here. Section headers must stand alone on their own
    // line.
    std::size_t at = 0;
    for (const auto& key : keys) {
        const auto line = key.front() == '[' ? "\n" + key + "\n" : "\n" + key + " = ";
        // A newline is put in front of the text so that the first key, "claim" at offset 0,
        // matches the same line pattern. For example, "\nclaim = " is found at 0, and the next
        // search starts at 1.
        const auto found = ("\n" + text).find(line, at);
        ASSERT_NE(found, std::string::npos) << key << " missing or out of order in\n" << text;
        at = found + 1;
    }

    toml::table back;
    // The output is parsed back with toml++ to show that it is valid TOML. FAIL() ends the test if
    // parsing throws, so back is never read after a failed parse.
    try {
        back = toml::parse(text);
    } catch (const toml::parse_error& e) {
        FAIL() << e.description() << "\n" << text;
    }
    const auto& profile = *back["profile"].as_table();
    EXPECT_EQ(back["claim"].value<std::string>(), "supervised");
    EXPECT_EQ(profile["net_egress"][1].value<std::string>(), "*.example.com:443");
    EXPECT_EQ(profile["secret_grants"][0].as_table()->size(), 1U);  // absent options left out
    // The second grant sets every option, so its ttl is written out, while the first grant carries
    // only its name.
    EXPECT_EQ(profile["secret_grants"][1]["ttl"].value<std::string>(), "1h");
    EXPECT_EQ(profile["auth"][0]["token_var"].value<std::string>(), "GH_TOKEN");
    EXPECT_EQ(profile["private_paths"][0]["persist"].value<bool>(), true);
    // The top port, 65535, is read back as a 64-bit integer unchanged.
    EXPECT_EQ(profile["loopback_ports"][1].value<std::int64_t>(), 65535);
    EXPECT_EQ(profile["engine"].value<std::string>(), "kvo-light");
    EXPECT_EQ(profile["image"].value<std::string>(), "debian:12");
    EXPECT_EQ(back["audit"]["capture"].value<std::string>(), "all");
}

TEST(PolicyText, OmitsEmptyOptionalFields) {
    const std::string text = toml_of(resolved(Profile::builtin("x", IsolationClaim::Workspace)));
    // Each of these fields is empty or unset in the Workspace built-in. None of them may appear as
    // a key line.
    for (const char* key :
         {"secret_grants", "auth", "private_paths", "allow_command_extractors", "persona", "unix_sockets", "mach_iokit",
          "loopback_ports", "engine", "browser_deny", "fsize_bytes", "cpu_secs", "image", "shell_rcfile"})
        EXPECT_EQ(text.find(std::string("\n") + key + " ="), std::string::npos) << key;
    // A field that is always written is still found with the same search pattern, which shows that
    // the pattern itself matches.
    EXPECT_NE(text.find("\nwall_secs = 1800\n"), std::string::npos);
}

TEST(PolicyDigest, ChangesWithRecordedFieldsOnly) {
    const ResolvedPolicy base = resolved(full_profile());
    const std::string digest = digest_of(base);
    EXPECT_EQ(digest.size(), 64U);
    // The digest is 64 lowercase hexadecimal characters.
    EXPECT_TRUE(std::all_of(digest.begin(), digest.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));

    // The order of list entries, the audit capture and the presence of a secret grant's ttl all
    // change the digest.
    ResolvedPolicy reordered = base;
    std::swap(reordered.profile.fs_read[0], reordered.profile.fs_read[1]);
    ResolvedPolicy capture = base;
    capture.audit.capture = AuditCapture::All;
    ResolvedPolicy ttl = base;
    ttl.profile.secret_grants[1].ttl.reset();
    for (const auto* changed : {&reordered, &capture, &ttl}) EXPECT_NE(digest_of(*changed), digest);

    // Workspace read-only, git mounts, home binds, extra egress, the capture spool and the pinned
    // proxy port are left out of the digest. Changing all of them together leaves it equal to the
    // base.
    ResolvedPolicy tier_inputs = base;
    tier_inputs.workspace_read_only = true;
    tier_inputs.git_mounts = {{"/repo", true}};
    tier_inputs.home_binds = {{"/env/home/.claude", "/home/u/.claude"}};
    tier_inputs.extra_egress = {"extra.example"};
    tier_inputs.capture_spool = "/spool";
    tier_inputs.pinned_proxy_port = 3128;
    EXPECT_EQ(digest_of(tier_inputs), digest);
}

TEST(PolicyText, FailsWhenAValueCannotBeWritten) {
    Profile too_big = Profile::builtin("x", IsolationClaim::Process);
    // UINT64_MAX does not fit the signed 64-bit integers that TOML holds, so writing the profile
    // must fail rather than wrap.
    too_big.mem_bytes = UINT64_MAX;
    Profile not_text = Profile::builtin("x", IsolationClaim::Process);
    // The byte 0xff can never appear in valid UTF-8, so this path cannot be written as TOML text.
    not_text.fs_read.push_back("/data/\xff");
    const struct {
        Profile profile;
        std::string message;
    } cases[] = {
        {too_big, "policy serialization failed: integer 18446744073709551615 is beyond TOML's signed 64-bit range"},
        {not_text, "policy serialization failed: text is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const ResolvedPolicy policy = resolved(c.profile);
        // The digest fails with the same message as to_toml for the same bad value.
        for (const auto& result : {policy.to_toml(), policy.digest()}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(metadata_message(result.error()), c.message);
        }
    }
}

TEST(BrowserDeny, AcceptsActionNamesAndSuggestsForUnknownOnes) {
    // Entries are trimmed before they are checked, so " click " is accepted.
    for (const char* ok : {"click", " click ", "cookies", "wait", "diff_snapshot"})
        EXPECT_TRUE(validate_browser_deny(ok).has_value()) << ok;

    const struct {
        const char* entry;
        const char* suggestion;
    } unknown[] = {
        {"Click", " — did you mean `click`?"},
        {"cook", " — did you mean `cookies`?"},
        {"cookies_delete", " — did you mean `cookies`?"},
        {" zzz", ""},
    };
    // Matching is case-sensitive: "Click" is refused but "click" is suggested. A prefix such as
    // "cook" or a member such as "cookies_delete" points to the "cookies" family, and " zzz" gets
    // no suggestion. The error quotes the entry as it was given, spaces included.
    for (const auto& c : unknown) {
        auto result = validate_browser_deny(c.entry);
        ASSERT_FALSE(result.has_value()) << c.entry;
        EXPECT_EQ(result.error(),
                  std::string("unknown browser action `") + c.entry + "` in `[profile.X.browser] deny`" + c.suggestion +
                      "\n           An entry that matches no action denies nothing while the policy reads as if it "
                      "did, \n           so it is refused here (fail-closed). Accepted names are the agent-browser "
                      "verbs and \n           the families `cookies`, `credentials`, `state`, `storage`, `tab`, "
                      "`trace`, `profiler`, \n           `react`, `recording` (a family covers its `name_*` members).");
    }
}

TEST(BrowserDeny, RefusesEmptyEntriesAndSnapshot) {
    // An entry that is empty after trimming is refused.
    for (const char* empty : {"", "   "})
        EXPECT_EQ(validate_browser_deny(empty).error(),
                  "`[profile.X.browser] deny` contains an empty entry (fail-closed)");
    // "snapshot" is refused even with spaces around it, so it can never be denied.
    EXPECT_EQ(validate_browser_deny(" snapshot ").error(),
              "`snapshot` cannot be denied: it is how an agent recovers after a human takes and hands back browser "
              "control, so denying it would leave the browser permanently refusing every action (fail-closed).");
}

// The identity is trimmed and compared case-insensitively against the prefix "codex". Anything
// else, including an empty identity or "codex" that is not at the start, gives Claude.
TEST(AgentRuntime, IdentityStartingWithCodexIsCodex) {
    const struct {
        const char* identity;
        AgentRuntime runtime;
    } cases[] = {
        {"codex", AgentRuntime::Codex}, {" Codex-CLI", AgentRuntime::Codex}, {"claude", AgentRuntime::Claude},
        {"", AgentRuntime::Claude},     {"my codex", AgentRuntime::Claude},
    };
    for (const auto& c : cases) EXPECT_EQ(agent_runtime_from_identity(c.identity), c.runtime) << c.identity;
}

TEST(AgentRuntime, ProfileNamesFollowKvoAgent) {
    {
        // With KVO_AGENT unset, both detection and the generic "agent" name fall back to Claude.
        // The inner block restores the variable before the next ScopedEnv sets it.
        test::ScopedEnv unset("KVO_AGENT", std::nullopt);
        EXPECT_EQ(detect_agent_runtime(), AgentRuntime::Claude);
        EXPECT_EQ(agent_runtime_from_profile_name("agent"), AgentRuntime::Claude);
    }
    test::ScopedEnv codex("KVO_AGENT", " Codex-CLI");
    // With KVO_AGENT set to " Codex-CLI", the names "agent" and "browser" follow the variable. The
    // "-claude" and "-codex" names fix the runtime whatever the variable says.
    EXPECT_EQ(agent_runtime_from_profile_name("agent"), AgentRuntime::Codex);
    EXPECT_EQ(agent_runtime_from_profile_name("browser"), AgentRuntime::Codex);
    EXPECT_EQ(agent_runtime_from_profile_name("agent-claude"), AgentRuntime::Claude);
    EXPECT_EQ(agent_runtime_from_profile_name("agent-codex"), AgentRuntime::Codex);
    // Only exact names are recognised, so "agents", "Agent" and an empty name give no runtime.
    for (const char* other : {"agents", "Agent", "tarn-run", ""})
        EXPECT_EQ(agent_runtime_from_profile_name(other), std::nullopt) << other;
}

}  // namespace kvo
