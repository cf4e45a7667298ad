/*
 * Exercises the policy layer: profile validation, resolving an isolation claim against host
 * capabilities and tier probes, parsing of resource values, the tool and environment allowlists,
 * the agent marker, config-lock listing, confined directory creation, private scratch directories
 * and the verified-policy set shared across threads. Most tests build a table of cases and run
 * each one through a single loop. Failures are compared by their Metadata message through
 * failure_of, so any change to a message's wording has to be copied here verbatim. Several tests
 * change process-wide state (HOME, TMPDIR, the working directory) through scoped helpers or
 * explicit restores.
 */
#include "kvo/policy/resolve.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "policy_test_support.h"

namespace kvo {

namespace {

namespace fs = std::filesystem;

// The Metadata message of a failure, or a marker that makes the comparison fail.
template <class T>
std::string failure_of(const KvoResult<T>& result) {
    if (result) return "<succeeded>";
    // Only the Metadata kind carries the message compared here. Any other kind, such as Internal
    // or IoAt, becomes a string starting with '<not Metadata:', which no expected message can
    // equal, so the wrong error kind still fails the test.
    const auto* m = std::get_if<KvoError::Metadata>(&result.error().kind());
    return m ? m->message : "<not Metadata: " + result.error().display() + ">";
}

// The name "p" is the source of every "profile 'p'" in the expected messages below. The Process
// claim is why some checks, such as the net.egress one, are refused here unless a case changes the
// isolation.
Profile process_profile() { return Profile::builtin("p", IsolationClaim::Process); }

// On this host, with ready probes, the process claim resolves. Its podman and microvm fields are
// empty, so it is the host that makes the container and microvm claims fail.
HostCaps macos_host() { return HostCaps{.os = "macos", .seatbelt = true}; }

// Going by their types, the first probe reports no Seatbelt detail, the second reports no missing
// supervisor components, and the last accepts any list of microVM egress rules. The third probe's
// text shows up in the microvm refusal when the host has no microVM runtime.
TierProbes ready_probes() {
    return TierProbes{
        [] { return std::optional<std::string>(); },
        [] { return std::vector<std::string>(); },
        [] { return std::string("the microVM runtime is unavailable"); },
        [](const std::vector<std::string>&) -> KvoResult<void> { return {}; },
    };
}

// The empty source and the absolute source share this tail, so an empty persona entry is refused
// with the same wording as an absolute path.
const std::string kPersonaAbsolute =
    "must be a non-empty path relative to the worktree, not an absolute path (fail-closed)";

// A fake home outside /tmp, so "~" entries compare against real paths.
class ProfileValidation : public ::testing::Test {
protected:
    // Members initialize in declaration order, and the next two members read dir.path(), so dir
    // must stay first.
    test::TempDir dir;
    fs::path home = dir.path() / "home";
    test::ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
    // The root-grant and home-grant cases expect '~/.ssh' as the denied child they collide with,
    // so that directory has to exist under the fake home.
    void SetUp() override { fs::create_directories(home / ".ssh"); }
};

}  // namespace

TEST_F(ProfileValidation, RefusesEachContradictionWithItsMessage) {
    // The link points at data, so data/secret can be named by two spellings that reach the same
    // directory.
    fs::create_directories(dir.path() / "data" / "secret");
    fs::create_directory_symlink(dir.path() / "data", dir.path() / "link");
    const std::string data = (dir.path() / "data").string();
    const std::string link = (dir.path() / "link").string();

    // Each case starts from a fresh process profile, applies one edit and expects the exact
    // message of the first refusal.
    const struct {
        const char* what;
        std::function<void(Profile&)> edit;
        std::string message;
    } cases[] = {
        {"unknown browser action",
         [](Profile& p) {
             // The expected text comes from validate_browser_deny itself. "click" passes, so the
             // refusal names only "zzz".
             p.browser_deny = {"click", "zzz"};
         },
         validate_browser_deny("zzz").error()},
        {"proxy variable in any case",
         [](Profile& p) {
             p.isolation = IsolationClaim::Supervised;
             p.net_egress = {"pypi.org"};
             // A mixed-case spelling is still refused, so proxy variable names are matched without
             // regard to case.
             p.env_pass.push_back("Https_Proxy");
         },
         "profile 'p': env.pass carries 'Https_Proxy', which is part of the egress proxy wiring. Passing it through "
         "would replace the allowlist proxy's address with the host's and let the box egress unfiltered — remove it "
         "from env.pass (fail-closed)."},
        {"egress proxy variable",
         [](Profile& p) {
             p.isolation = IsolationClaim::Container;
             // A blank entry next to a real domain still makes an allowlist. Only the first
             // offending env.pass entry is reported, even though NO_PROXY follows it.
             p.net_egress = {"", "pypi.org"};
             p.env_pass = {"kvo_egress_proxy", "NO_PROXY"};
         },
         "profile 'p': env.pass carries 'kvo_egress_proxy', which is part of the egress proxy wiring. Passing it "
         "through would replace the allowlist proxy's address with the host's and let the box egress unfiltered — "
         "remove it from env.pass (fail-closed)."},
        {"blank token_var",
         [](Profile& p) {
             // A token_var made only of a space counts as missing, just like an empty one.
             p.auth = {{"api.github.com", "GH", "GH_BASE", " "}};
         },
         "profile 'p': auth grant for 'api.github.com' has no `token_var`. The proxy gates each request on a per-run "
         "token, so the box must be given it in the variable its client already sends as a credential (e.g. "
         "token_var = \"GH_TOKEN\"). Refusing rather than running a grant that answers 403 forever (fail-closed)."},
        {"secret name with '-'",
         [](Profile& p) {
             // The name becomes an environment variable, so '-' is outside the allowed ASCII
             // letters, digits and '_'.
             p.secret_grants = {{"MY-KEY", {}, {}, {}}};
         },
         "secret grant name 'MY-KEY' is invalid — use ASCII letters, digits, '_' (it becomes an environment "
         "variable)"},
        {"empty secret name",
         [](Profile& p) {
             p.secret_grants = {{"", {}, {}, {}}};
         },
         "secret grant name '' is invalid — use ASCII letters, digits, '_' (it becomes an environment variable)"},
        {"command source without the flag",
         [](Profile& p) {
             // A command: source is refused unless allow_command_extractors is true. The accepting
             // counterpart is in the next test.
             p.secret_grants = {{"K", "command:pass show k", {}, {}}};
         },
         "secret grant 'K' uses a command: extractor (host-side code outside the sandbox) but the profile does not "
         "set `allow_command_extractors = true` (fail-closed)"},
        {"unknown source",
         [](Profile& p) {
             // Only the env:, file: and command: prefixes are recognised; anything else is
             // refused.
             p.secret_grants = {{"K", "vault:k", {}, {}}};
         },
         "secret grant 'K' has unsupported source 'vault:k' — use 'env:VAR', 'file:/abs/path', or 'command:<shell>' "
         "(fail-closed)"},
        {"inject is case-sensitive",
         [](Profile& p) {
             // Only the lowercase 'file' and 'env' are accepted, so 'File' is refused.
             p.secret_grants = {{"K", {}, "File", {}}};
         },
         "secret grant 'K' has unknown inject 'File' — use 'file' or 'env'"},
        {"empty persona", [](Profile& p) { p.persona = {""}; }, "profile 'p' persona source '' " + kPersonaAbsolute},
        {"absolute persona",
         [](Profile& p) {
             // 'ok.md' passes, and the refusal names only the second entry.
             p.persona = {"ok.md", "/etc/p"};
         },
         "profile 'p' persona source '/etc/p' " + kPersonaAbsolute},
        {"persona escaping", [](Profile& p) { p.persona = {"a/../../b"}; },
         "profile 'p' persona source 'a/../../b' must not escape the worktree with '..' (fail-closed)"},
        {"blank egress entry under process", [](Profile& p) { p.net_egress = {" "}; },
         "profile 'p' sets a net.egress domain allowlist, but isolation 'process' cannot enforce it (process-v1 "
         "supports net.mode deny|host only) — use a supervisor/container backend or drop net.egress (fail-closed)"},
        {"egress under workspace",
         [](Profile& p) {
             // Workspace, like process, cannot enforce an egress allowlist. The message names the
             // claim in use and keeps the rest of its wording.
             p.isolation = IsolationClaim::Workspace;
             p.net_egress = {"pypi.org"};
         },
         "profile 'p' sets a net.egress domain allowlist, but isolation 'workspace' cannot enforce it (process-v1 "
         "supports net.mode deny|host only) — use a supervisor/container backend or drop net.egress (fail-closed)"},
        {"$REPO write over the hooks deny", [](Profile& p) { p.fs_write.push_back("$REPO"); },
         "policy refused: granted path '$REPO' contains denied child '$REPO/.git/hooks' (Landlock is allowlist-only "
         "and cannot subtract a child from a granted parent — narrow the grant)"},
        {"trailing slash", [](Profile& p) { p.fs_read.push_back("$REPO/.git/"); },
         "policy refused: granted path '$REPO/.git/' contains denied child '$REPO/.git/hooks' (Landlock is "
         "allowlist-only and cannot subtract a child from a granted parent — narrow the grant)"},
        {"root grant", [](Profile& p) { p.fs_read.push_back("/"); },
         "policy refused: granted path '/' contains denied child '~/.ssh' (Landlock is allowlist-only and cannot "
         "subtract a child from a granted parent — narrow the grant)"},
        {"home grant", [](Profile& p) { p.fs_write.push_back("~"); },
         "policy refused: granted path '~' contains denied child '~/.ssh' (Landlock is allowlist-only and cannot "
         "subtract a child from a granted parent — narrow the grant)"},
        {"deny reached through a link",
         [&](Profile& p) {
             // The deny is written through the link and the grant through the real directory. The
             // refusal shows that containment is checked after links are resolved, while the
             // message keeps both paths as they were written.
             p.fs_deny.push_back(link + "/secret");
             p.fs_read.push_back(data);
         },
         "policy refused: granted path '" + data + "' contains denied child '" + link +
             "/secret' (Landlock is allowlist-only and cannot subtract a child from a granted parent — narrow the "
             "grant)"},
        {"grant through a link",
         [&](Profile& p) {
             // The mirror of the previous case, with the grant written through the link and with a
             // trailing slash. The message quotes the grant exactly, slash included.
             p.fs_deny.push_back(data + "/secret");
             p.fs_read.push_back(link + "/");
         },
         "policy refused: granted path '" + link + "/' contains denied child '" + data +
             "/secret' (Landlock is allowlist-only and cannot subtract a child from a granted parent — narrow the "
             "grant)"},
        {"private path",
         [](Profile& p) {
             // Private-path checks also run inside validate_profile, with the same message that
             // validate_private_paths gives.
             p.private_paths = {{"/a/", "cache", false}};
         },
         "private_paths '/a/' must be workspace-relative (no leading '/') (fail-closed)"},
        {"first failure wins",
         [](Profile& p) {
             // Three faults are present at once: an egress allowlist under the process claim, a
             // $REPO write over the hooks deny, and a bad secret name. Only the secret-name error
             // is reported, so secret grants are checked before the egress and fs-grant checks.
             // The first grant ("K") is valid, so the second grant is the one named.
             p.net_egress = {"pypi.org"};
             p.fs_write.push_back("$REPO");
             p.secret_grants = {{"K", {}, "file", {}}, {"bad name", {}, {}, {}}};
         },
         "secret grant name 'bad name' is invalid — use ASCII letters, digits, '_' (it becomes an environment "
         "variable)"},
    };
    // A fresh profile for each case keeps one edit from leaking into the next.
    for (const auto& c : cases) {
        Profile p = process_profile();
        c.edit(p);
        EXPECT_EQ(failure_of(validate_profile(p)), c.message) << c.what;
    }
}

TEST_F(ProfileValidation, AcceptsWellFormedProfiles) {
    // Each edit must leave validate_profile succeeding. The "sibling sharing a prefix" case shows
    // that containment compares whole path components, not string prefixes.
    const struct {
        const char* what;
        std::function<void(Profile&)> edit;
    } cases[] = {
        {"built-in", [](Profile&) {}},
        {"subdirectory of $REPO", [](Profile& p) { p.fs_write.push_back("$REPO/src"); }},
        {"sibling sharing a prefix", [](Profile& p) { p.fs_read.push_back("$REPO/.git/hooks-extra"); }},
        {"defaults of a secret grant",
         [](Profile& p) {
             // Source, inject and the fourth field all left empty are accepted as defaults.
             p.secret_grants = {{"MY_KEY", {}, {}, {}}};
         }},
        {"bare env: source",
         [](Profile& p) {
             // A bare 'env:' with no variable name is accepted.
             p.secret_grants = {{"K", "env:", "file", "1h"}};
         }},
        {"command source with the flag",
         [](Profile& p) {
             p.allow_command_extractors = true;
             // The same command source that was refused above is accepted once the flag is set.
             p.secret_grants = {{"K", "command:pass show k", {}, {}}};
         }},
        {"blank egress leaves proxy variables alone",
         [](Profile& p) {
             p.isolation = IsolationClaim::Supervised;
             p.net_egress = {" "};
             // A blank-only egress list counts as no allowlist, so HTTPS_PROXY may pass. Compare
             // the refused 'Https_Proxy' case, which had a real domain.
             p.env_pass.push_back("HTTPS_PROXY");
         }},
        {"egress under supervised",
         [](Profile& p) {
             p.isolation = IsolationClaim::Supervised;
             // Supervised is a claim that can enforce an egress allowlist; process and workspace
             // are refused for it above.
             p.net_egress = {"pypi.org"};
         }},
        {"relative persona",
         [](Profile& p) {
             // 'a..b' contains dots but no '..' path component, so it does not count as escaping.
             p.persona = {"docs/persona.md", "a..b"};
         }},
        {"browser denies",
         [](Profile& p) {
             // ' cookies ' with padding is accepted, so deny entries are trimmed before they are
             // checked.
             p.browser_deny = {"click", " cookies "};
         }},
    };
    // Every accepted profile must pass validation outright; any failure message shows up in the
    // comparison.
    for (const auto& c : cases) {
        Profile p = process_profile();
        c.edit(p);
        EXPECT_EQ(failure_of(validate_profile(p)), "<succeeded>") << c.what;
    }
}

// A link named like a placeholder, planted in the working directory (a
// project the box writes), resolves nothing: "$WORK" stays a placeholder
// rather than becoming "/", which would contain every deny.
TEST_F(ProfileValidation, PlaceholdersAreNotLookedUpInTheWorkingDirectory) {
    // The link is named literally '$WORK' and points at the root.
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    fs::create_directory_symlink("/", project / "$WORK");
    const fs::path before = fs::current_path();
    // The working directory is process-wide state. It is changed only around the two validations
    // and restored before the expectations run.
    fs::current_path(project);
    Profile p = process_profile();
    p.fs_write = {"$WORK"};
    // The grant passes, so '$WORK' was not resolved through the link in the working directory.
    const auto with_link = failure_of(validate_profile(p));
    // Control: the same grant written as the path the link names is refused.
    p.fs_write = {"/"};
    const auto as_root = failure_of(validate_profile(p));
    // Restored before any EXPECT so that later tests run in the original directory.
    fs::current_path(before);
    EXPECT_EQ(with_link, "<succeeded>");
    // The refusal from the control case proves that the link's target would have been refused if
    // it had been followed.
    EXPECT_NE(as_root.find("granted path '/' contains denied child"), std::string::npos) << as_root;
}

TEST(PrivatePaths, RefusesBadEntriesAndNesting) {
    // Builds a cache-kind entry whose third field is false, so each case varies only the path.
    const auto cache = [](const char* path) { return PrivatePath{path, "cache", false}; };
    // Expected messages show the rules: "" and "//" both count as empty once slashes are stripped.
    // 'x' and 'x/' overlap. A nesting is reported with the shorter path first, whichever order the
    // entries come in.
    const struct {
        std::vector<PrivatePath> paths;
        std::string message;
    } cases[] = {
        {{cache("")}, "private_paths entry is empty — give a workspace-relative directory"},
        {{cache("//")}, "private_paths entry is empty — give a workspace-relative directory"},
        {{cache("/a/")}, "private_paths '/a/' must be workspace-relative (no leading '/') (fail-closed)"},
        {{cache("a/../b")}, "private_paths 'a/../b' must not contain '..' (fail-closed)"},
        {{cache("a,b")},
         "private_paths 'a,b' must not contain ',' (unsupported by the container mount syntax) (fail-closed)"},
        {{{"a", "shared", false}},
         "private_paths 'a' has unknown kind 'shared' — use cache|scratch|private (shared cross-env state is not "
         "supported in v1; use an explicit fs grant) (fail-closed)"},
        {{cache(".cache/x"), cache(".cache")},
         "private_paths '.cache' overlaps '.cache/x' — paths must not nest (fail-closed)"},
        {{cache(".cache"), cache(".cache/x")},
         "private_paths '.cache' overlaps '.cache/x' — paths must not nest (fail-closed)"},
        {{cache("x"), cache("x/")}, "private_paths 'x' overlaps 'x/' — paths must not nest (fail-closed)"},
        {{cache("a"), cache("a"), cache("/b")},
         "private_paths '/b' must be workspace-relative (no leading '/') (fail-closed)"},
    };
    // Each case's message doubles as its trace label.
    for (const auto& c : cases) EXPECT_EQ(failure_of(validate_private_paths(c.paths)), c.message) << c.message;

    // 'a' and 'ab' share a prefix but do not nest. A trailing slash and the scratch and private
    // kinds are all accepted.
    const std::vector<PrivatePath> fine = {cache("a"), {"ab", "scratch", true}, {"b/c/", "private", false}};
    EXPECT_TRUE(validate_private_paths(fine).has_value());
}

// The workspace claim resolves even on an unknown OS with empty probes, so it needs no host
// capability and no probe.
TEST(Resolve, GrantsTheRequestedClaimWithSignalAudit) {
    Profile p = Profile::builtin("w", IsolationClaim::Workspace);
    p.tools = {"python"};
    // The os value 'plan9' matches none of the OS names the process-claim cases below treat as
    // supported.
    const auto policy = resolve(p, HostCaps{.os = "plan9"}, TierProbes{});
    ASSERT_TRUE(policy.has_value()) << policy.error().display();
    EXPECT_EQ(policy->claim, IsolationClaim::Workspace);
    EXPECT_EQ(policy->profile, p);
    EXPECT_EQ(policy->audit.capture, AuditCapture::Signal);
    EXPECT_FALSE(policy->workspace_read_only);
    // A workspace policy carries no git mounts, no home binds and no pinned proxy port.
    EXPECT_TRUE(policy->git_mounts.empty() && policy->home_binds.empty() && !policy->pinned_proxy_port);
}

// Only the Linux box of the process and supervised claims is held to the
// host's ceilings; the workspace claim runs no box.
TEST(Resolve, OnlyBoxClaimsTakeTheHostsCeilings) {
    // The host has the Landlock, user-namespace and seccomp support that the process claim needs,
    // so only the limits differ between claims.
    HostCaps host{.os = "linux", .landlock = 4, .userns = true, .seccomp = true};
    // The host reports memory limiting as available and process-count limiting as unavailable,
    // along with detail text for each.
    host.limits = {true, false, "cgroup v1 memory controller", "no cgroup pids controller is available on this host"};
    const struct {
        IsolationClaim claim;
        bool held;
    } cases[] = {{IsolationClaim::Workspace, false}, {IsolationClaim::Process, true}, {IsolationClaim::Supervised, true}};
    for (const auto& c : cases) {
        const auto policy = resolve(Profile::builtin("p", c.claim), host, ready_probes());
        ASSERT_TRUE(policy.has_value()) << policy.error().display();
        // Box claims copy the host's memory ceiling (true). The workspace claim gets false.
        EXPECT_EQ(policy->limits.memory, c.held) << to_text(c.claim);
        EXPECT_FALSE(policy->limits.procs);
        // The unavailable procs detail is carried only into the box claims; the workspace claim
        // gets an empty detail.
        EXPECT_EQ(policy->limits.procs_detail, c.held ? host.limits.procs_detail : "") << to_text(c.claim);
    }
}

TEST(Resolve, ValidatesBeforeCheckingTheClaim) {
    // Hardened-container would be refused as a claim anyway. The comma error appears instead, so
    // profile validation runs before the claim is checked.
    Profile p = Profile::builtin("p", IsolationClaim::HardenedContainer);
    p.private_paths = {{"a,b", "cache", false}};
    EXPECT_EQ(failure_of(resolve(p, macos_host(), ready_probes())),
              "private_paths 'a,b' must not contain ',' (unsupported by the container mount syntax) (fail-closed)");
}

TEST(Resolve, ProcessClaimNamesWhatTheHostLacks) {
    // Every missing capability becomes a '  - ' line between this head and the tail.
    const std::string head =
        "isolation claim 'process' cannot be satisfied on this host — refusing (kvo never silently downgrades):\n  - ";
    const std::string tail = "\nRe-request a weaker claim (--isolation workspace) or fix the host.";
    const std::string landlock =
        "Landlock LSM unavailable (kernel <5.13, or compiled out / not in the active LSM list — common on WSL2)";
    const std::string userns = "unprivileged user namespaces unavailable (required for net.mode=deny)";
    // Cases cover the Seatbelt detail and its fallback, each Linux requirement, and an unsupported
    // OS.
    const struct {
        const char* what;
        HostCaps host;
        NetMode net;
        std::optional<std::string> seatbelt_detail;
        // When Seatbelt is unavailable and the probe gives no detail, the message falls back to
        // "Seatbelt unavailable".
        std::string message;  // empty: resolves
    } cases[] = {
        {"macOS with Seatbelt", macos_host(), NetMode::Deny, {}, ""},
        {"macOS without Seatbelt",
         {.os = "macos"},
         NetMode::Deny,
         "sandbox-exec: not found",
         head + "macOS Seatbelt is not usable: sandbox-exec: not found" + tail},
        {"macOS, probe silent",
         {.os = "macos"},
         NetMode::Deny,
         {},
         head + "macOS Seatbelt is not usable: Seatbelt unavailable" + tail},
        {"bare Linux",
         {.os = "linux"},
         NetMode::Deny,
         {},
         head + landlock + "\n  - seccomp-bpf unavailable\n  - " + userns + tail},
        {"Linux without userns, host network", {.os = "linux", .landlock = 3, .seccomp = true}, NetMode::Host, {}, ""},
        {"Linux without userns, no network",
         {.os = "linux", .landlock = 3, .seccomp = true},
         NetMode::Deny,
         {},
         head + userns + tail},
        {"Linux with everything",
         {.os = "linux", .landlock = 1, .userns = true, .seccomp = true},
         NetMode::Deny,
         {},
         ""},
        {"other OS",
         {.os = "freebsd", .landlock = 6, .userns = true, .seccomp = true, .seatbelt = true},
         NetMode::Deny,
         {},
         head + "isolation=process needs Linux (Landlock+seccomp) or macOS (Seatbelt); this host is freebsd" + tail},
    };
    // The OS check comes first. FreeBSD is refused with the OS message even though every
    // capability is set.
    for (const auto& c : cases) {
        Profile p = process_profile();
        p.net_mode = c.net;
        TierProbes probes = ready_probes();
        // The probe captures the case by reference. This is sound because resolve runs within the
        // same loop iteration.
        probes.seatbelt_detail = [&] { return c.seatbelt_detail; };
        const auto result = resolve(p, c.host, probes);
        EXPECT_EQ(failure_of(result), c.message.empty() ? "<succeeded>" : c.message) << c.what;
    }
}

TEST(Resolve, SupervisedClaimNeedsTheWholeStack) {
    Profile p = Profile::builtin("s", IsolationClaim::Supervised);
    TierProbes probes = ready_probes();
    // With ready probes, the supervisor probe reports nothing missing, so the claim resolves on a
    // host with Seatbelt.
    EXPECT_TRUE(resolve(p, macos_host(), probes).has_value());

    // Each name the probe returns becomes its own '  - ' line, in the order it was returned.
    probes.supervisor_missing = [] { return std::vector<std::string>{"seatbelt", "loopback-egress-proxy"}; };
    EXPECT_EQ(failure_of(resolve(p, macos_host(), probes)),
              "isolation claim 'supervised' cannot be satisfied on this host — refusing (kvo never claims "
              "untrusted-code containment it cannot deliver). Missing:\n  - seatbelt\n  - loopback-egress-proxy\n"
              "Re-request a weaker claim (--isolation process|workspace), or run on a host with the full stack (see "
              "docs/supervisor-design.md).");

    // Without a probe to ask, nothing vouches for the stack.
    const auto unprobed = resolve(p, macos_host(), TierProbes{});
    // Empty probes make resolve return an Internal error, not a Metadata refusal, so a missing
    // probe cannot pass as a satisfied claim.
    ASSERT_FALSE(unprobed.has_value());
    EXPECT_TRUE(std::holds_alternative<KvoError::Internal>(unprobed.error().kind()));
}

TEST(Resolve, ContainerClaimsNeedAnImageAndARuntime) {
    const std::string container_image =
        "isolation claim 'container' requires a base image — pass `--image <img>`, set a repo default `[container] "
        "image = \"…\"` in .kvo/env.toml, or set `container.image` in profile 'c' (e.g. your toolchain image)";
    const std::string no_podman =
        "isolation claim 'container' requires rootless Podman on PATH; Docker and rootful Podman are intentionally "
        "not accepted in this Linux/WSL backend — install/configure rootless podman, or re-request --isolation "
        "workspace/process";
    const std::string hardened =
        "isolation claim 'hardened-container' requires an external backend adapter that this build does not ship "
        "yet (rollout §11 phase 4) — use workspace, process, container, or supervised";
    const std::string microvm_image =
        "isolation claim 'microvm' requires a base image — pass `--image <img>`, set a repo default `[container] "
        "image = \"…\"` in .kvo/env.toml, or set `container.image` in profile 'c' (the microvm tier boots the same "
        "OCI images the container tier runs)";
    const std::string no_vm =
        "isolation claim 'microvm' cannot be satisfied on this host — refusing (kvo never silently downgrades):\n"
        "  - the microVM runtime is unavailable\nRe-request a weaker claim (--isolation container|supervised|process), "
        "or run on a host with virtualization enabled.";
    const std::string auth =
        "profile 'c' declares authenticated-egress grants (api.github.com, api.anthropic.com), which the microvm tier "
        "cannot route yet: the credential proxy listens on the host's loopback and a microVM has its own. Use "
        "--isolation container|supervised for this profile, or drop the `[[profile.c.auth]]` grants (fail-closed).";
    // This host has every runtime, so an image, an auth grant or the tier itself decides each
    // case.
    const HostCaps full{.os = "macos", .podman = "podman 5.0", .microvm = "msb 0.6", .seatbelt = true};
    // The image check runs before the runtime check: a container with no image on the full host
    // gets the image message, not the runtime one.
    const struct {
        IsolationClaim claim;
        std::optional<std::string> image;
        HostCaps host;
        bool with_auth;
        std::string message;  // empty: resolves
    } cases[] = {
        {IsolationClaim::Container, {}, full, false, container_image},
        {IsolationClaim::Container, "debian:12", macos_host(), false, no_podman},
        {IsolationClaim::Container, "debian:12", full, true, ""},
        {IsolationClaim::HardenedContainer, "debian:12", full, false, hardened},
        {IsolationClaim::Microvm, {}, full, false, microvm_image},
        {IsolationClaim::Microvm, "debian:12", macos_host(), false, no_vm},
        {IsolationClaim::Microvm, "debian:12", full, true, auth},
        {IsolationClaim::Microvm, "debian:12", full, false, ""},
    };
    for (const auto& c : cases) {
        Profile p = Profile::builtin("c", c.claim);
        p.image = c.image;
        // The microvm refusal lists these hosts in this order. The container claim accepts the
        // same grants.
        if (c.with_auth) p.auth = {{"api.github.com", "A", "B", "T"}, {"api.anthropic.com", "A", "B", "T"}};
        EXPECT_EQ(failure_of(resolve(p, c.host, ready_probes())), c.message.empty() ? "<succeeded>" : c.message)
            << to_text(c.claim) << " " << c.image.value_or("<no image>");
    }
}

// When the microVM egress-rule probe fails, its error is returned as it is, not wrapped in a claim
// refusal.
TEST(Resolve, MicrovmEgressRuleFailureIsReturnedUnchanged) {
    Profile p = Profile::builtin("c", IsolationClaim::Microvm);
    p.image = "debian:12";
    p.net_egress = {"bad rule"};
    TierProbes probes = ready_probes();
    std::vector<std::string> seen;
    // Records the rule list it receives, to show that the profile's net.egress entries are passed
    // through exactly.
    probes.microvm_egress_rules = [&](const std::vector<std::string>& rules) -> KvoResult<void> {
        seen = rules;
        return tl::unexpected(KvoError::metadata("invalid egress rule 'bad rule'"));
    };
    // The host has a microVM runtime but no Seatbelt, which the microvm claim does not need.
    EXPECT_EQ(failure_of(resolve(p, {.os = "macos", .microvm = "msb 0.6"}, probes)), "invalid egress rule 'bad rule'");
    EXPECT_EQ(seen, p.net_egress);
}

// Suffixes k, m and g in either case use powers of 1024: "4G" is 4 × 1073741824 = 4294967296.
// Surrounding spaces, a space before the suffix and one leading '+' are allowed. Fractions, 'T', a
// trailing 'B' and a second sign are refused.
TEST(ResourceValues, ParsesMemorySizes) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"4G", 4294967296},
        {" 512m ", 536870912},
        {"10", 10},
        {"+2k", 2048},
        {"4 G", 4294967296},
        {"1K", 1024},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"16G", 17179869184},
        {"-1", {}},
        {"G", {}},
        {"", {}},
        {"1.5G", {}},
        {"4GB", {}},
        {"4 G B", {}},
        {"+", {}},
        {"++1", {}},
        {"+ 1", {}},
        {"1T", {}},
        {"18446744073709551616", {}},
        {"17179869184G", {}},
        {"18446744073709551615k", {}},
    };
    for (const auto& c : cases) {
        const auto bytes = parse_mem(c.text);
        if (c.bytes)
            EXPECT_EQ(bytes, *c.bytes) << c.text;
        else
            EXPECT_EQ(failure_of(bytes),
                      std::string("invalid resources.mem '") + c.text + "' (expected e.g. \"4G\", \"512M\")");
    }
}

// Only the lowercase suffixes s, m and h are accepted, and a bare number is seconds. Uppercase
// suffixes and 'd' are refused.
TEST(ResourceValues, ParsesWallClockDurations) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> secs;
    } cases[] = {
        {"30m", 1800}, {"2h", 7200},   {"90", 90},
        {"90s", 90},   {" 45 s ", 45}, {"5124095576030431h", 18446744073709551600U},
        {"30M", {}},   {"2H", {}},     {"1d", {}},
        {"s", {}},     {"-5m", {}},    {"5124095576030432h", {}},
    };
    for (const auto& c : cases) {
        const auto secs = parse_wall(c.text);
        if (c.secs)
            EXPECT_EQ(secs, *c.secs) << c.text;
        else
            EXPECT_EQ(failure_of(secs),
                      std::string("invalid resources.wall '") + c.text + "' (expected e.g. \"30m\", \"90s\")");
    }
}

// An argument passes if the text after its last '/' or '\\' equals an entry, or if the whole
// argument equals an entry. The message names that base name.
TEST(ToolAllowlist, MatchesTheBaseNameOrTheWholeArgument) {
    Profile p = process_profile();
    // With an empty tools list, any command is allowed.
    EXPECT_TRUE(check_tool_allowlist(p, "anything").has_value());  // empty list allows all

    p.tools = {"python", "./scripts/run"};
    for (const char* ok : {"python", "/usr/bin/python", "C:\\bin\\python", "./scripts/run"})
        EXPECT_TRUE(check_tool_allowlist(p, ok).has_value()) << ok;
    const struct {
        const char* argv0;
        const char* base;
    } refused[] = {{"python3", "python3"}, {"/usr/bin/python3", "python3"}, {"scripts/run", "run"}, {"python/", ""}};
    for (const auto& c : refused)
        EXPECT_EQ(failure_of(check_tool_allowlist(p, c.argv0)),
                  std::string("command '") + c.base +
                      "' is not in the profile 'p' tools allowlist (python, ./scripts/run) — refusing (fail-closed)")
            << c.argv0;
}

// Only named host variables with text values are copied. The unset variable and the non-text one
// are dropped, and KVO_POLICY_TEST_SECRET is never named, so it never appears.
TEST(EnvAllowlist, OnlyPassedVariablesAndExtrasReachTheCommand) {
    test::ScopedEnv passed("KVO_POLICY_TEST_PASSED", "from host");
    test::ScopedEnv overridden("KVO_POLICY_TEST_OVERRIDDEN", "host value");
    test::ScopedEnv secret("KVO_POLICY_TEST_SECRET", "must not leak");
    test::ScopedEnv not_text("KVO_POLICY_TEST_BYTES", "\xff\xfe");
    test::ScopedEnv unset("KVO_POLICY_TEST_UNSET", std::nullopt);

    // Extras override host values, and a later extra with the same name wins, so EXTRA ends up as
    // "2".
    const auto env = apply_env_allowlist(
        {"KVO_POLICY_TEST_PASSED", "KVO_POLICY_TEST_OVERRIDDEN", "KVO_POLICY_TEST_BYTES", "KVO_POLICY_TEST_UNSET"},
        {{"EXTRA", "1"}, {"KVO_POLICY_TEST_OVERRIDDEN", "extra value"}, {"EXTRA", "2"}});
    const std::map<std::string, std::string> expected = {
        {"EXTRA", "2"},
        {"KVO_POLICY_TEST_OVERRIDDEN", "extra value"},
        {"KVO_POLICY_TEST_PASSED", "from host"},
    };
    EXPECT_EQ(env, expected);
    // No passed names and no extras give an empty environment.
    EXPECT_TRUE(apply_env_allowlist({}, {}).empty());
}

// IS_SANDBOX=1 is appended only for the exact, case-sensitive names marked true. Near matches such
// as "agents" or "Agent" get nothing.
TEST(AgentMarker, AddedOnlyForTheFourAgentProfiles) {
    const EnvPairs marked = {{"A", "1"}, {"IS_SANDBOX", "1"}};
    const struct {
        const char* name;
        bool marked;
    } cases[] = {
        {"agent", true},   {"browser", true},   {"agent-codex", true}, {"agent-claude", true},
        {"agents", false}, {"my-agent", false}, {"Agent", false},      {"tarn-run", false},
    };
    for (const auto& c : cases) {
        Profile p = Profile::builtin(c.name, IsolationClaim::Process);
        const EnvPairs expected = c.marked ? marked : EnvPairs{{"A", "1"}};
        EXPECT_EQ(augment_injected_env(p, {{"A", "1"}}), expected) << c.name;
    }

    Profile agent = Profile::builtin("agent", IsolationClaim::Process);
    // An injected IS_SANDBOX is kept as it is and no marker is added.
    EXPECT_EQ(augment_injected_env(agent, {{"IS_SANDBOX", "0"}}), (EnvPairs{{"IS_SANDBOX", "0"}}));
    agent.env_pass.push_back("IS_SANDBOX");
    // With IS_SANDBOX in env.pass, no marker is injected.
    EXPECT_EQ(augment_injected_env(agent, {}), EnvPairs{});
}

// Only existing entries of the expected type are listed: home/.claude and home/.codex as
// directories, and work/.claude/settings.json as a file. Home entries come first.
TEST(ConfigLockPaths, ListsExistingAgentConfigurationOfTheRightType) {
    test::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path work = dir.path() / "work";
    fs::create_directories(home / ".claude");
    fs::create_directories(work / ".claude");
    // work/.codex/config.toml is a directory, so it is not listed.
    fs::create_directories(work / ".codex" / "config.toml");  // a directory, not the file
    // home/.codex is a file here, so it is skipped until it is replaced with a directory below.
    std::ofstream(home / ".codex") << "not a directory";
    std::ofstream(work / ".claude" / "settings.json") << "{}";

    EXPECT_EQ(config_lock_paths(home, work), (std::vector<fs::path>{home / ".claude", work / ".claude/settings.json"}));
    // With no working directory, only home entries are considered.
    EXPECT_EQ(config_lock_paths(home, std::nullopt), (std::vector<fs::path>{home / ".claude"}));

    fs::remove(home / ".codex");
    fs::create_directory(home / ".codex");
    std::ofstream(work / ".codex" / "other") << "";
    // Once home/.codex is a directory it is listed. The unrelated file under work/.codex changes
    // nothing.
    EXPECT_EQ(config_lock_paths(home, std::nullopt), (std::vector<fs::path>{home / ".claude", home / ".codex"}));
}

TEST(CreateDirsWithin, CreatesMissingParentsButNotTheLeaf) {
    test::TempDir dir;
    // Leading, doubled and trailing slashes are dropped, so "/a//b/leaf/" is joined as a/b/leaf.
    const auto joined = create_dirs_within(dir.path(), "/a//b/leaf/", false);
    ASSERT_TRUE(joined.has_value()) << joined.error().display();
    EXPECT_EQ(*joined, dir.path() / "a" / "b" / "leaf");
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
    EXPECT_FALSE(fs::exists(*joined));

    const auto with_leaf = create_dirs_within(dir.path(), "a/b/leaf", true);
    ASSERT_TRUE(with_leaf.has_value());
    EXPECT_TRUE(fs::is_directory(*with_leaf));
    // An empty relative path resolves to the root itself.
    EXPECT_EQ(create_dirs_within(dir.path(), "", true), dir.path());
}

// Each case must fail without creating anything in the outside directory.
TEST(CreateDirsWithin, NeverFollowsALinkOutOfTheWorkspace) {
    test::TempDir dir;
    const fs::path work = dir.path() / "work";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(work);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, work / "link");
    std::ofstream(work / "file") << "";

    const std::string link = (work / "link").string();
    const std::string file = (work / "file").string();
    const struct {
        const char* relative;
        bool create_leaf;
        std::string message;
    } cases[] = {
        {"link/x", false,
         "private_paths 'link/x': '" + link +
             "' is a symlink, and kvo will not follow one out of the workspace to place a private path (fail-closed). "
             "Remove it from the branch, or point the entry somewhere else."},
        {"link", true,
         "private_paths 'link': '" + link +
             "' is a symlink, and kvo will not follow one out of the workspace to place a private path (fail-closed). "
             "Remove it from the branch, or point the entry somewhere else."},
        {"file/x", false, "private_paths 'file/x': '" + file + "' exists and is not a directory (fail-closed)"},
        {"../outside/x", true, "private_paths '../outside/x' must not contain '..' (fail-closed)"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(create_dirs_within(work, c.relative, c.create_leaf)), c.message);
    EXPECT_TRUE(fs::is_empty(outside));
    // The leaf is only joined when it is not to be created.
    EXPECT_EQ(create_dirs_within(work, "link", false), work / "link");
}

TEST(CreateDirsWithin, CreationFailureNamesThePath) {
    const auto result = create_dirs_within("/nonexistent-kvo-root", "a/b", false);
    ASSERT_FALSE(result.has_value());
    const auto* io = std::get_if<KvoError::IoAt>(&result.error().kind());
    ASSERT_NE(io, nullptr) << result.error().display();
    // The reported path is the first component that could not be created, not the full target.
    EXPECT_EQ(io->path, fs::path("/nonexistent-kvo-root/a"));
}

// TMPDIR decides the parent directory. Each call makes a new directory named with the prefix and
// 16 hex digits, with mode 0700.
TEST(PrivateScratchDir, IsNewPrivateAndUnpredictable) {
    test::TempDir dir;
    test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    const auto first = private_scratch_dir("kvo-exec-probe");
    const auto second = private_scratch_dir("kvo-exec-probe");
    ASSERT_TRUE(first.has_value()) << first.error().display();
    ASSERT_TRUE(second.has_value()) << second.error().display();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex("kvo-exec-probe-[0-9a-f]{16}")));
    struct stat st {};
    // lstat, so a link would not be counted as a directory.
    ASSERT_EQ(::lstat(first->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700U);
}

TEST(PrivateScratchDir, CreationFailureNamesThePath) {
    test::TempDir dir;
    test::ScopedEnv tmpdir("TMPDIR", (dir.path() / "missing").string());
    const auto result = private_scratch_dir("p");
    ASSERT_FALSE(result.has_value());
    const auto* io = std::get_if<KvoError::IoAt>(&result.error().kind());
    ASSERT_NE(io, nullptr) << result.error().display();
    // The failing path lies directly inside the missing TMPDIR directory.
    EXPECT_EQ(io->path.parent_path(), dir.path() / "missing");
}

// Four threads insert 100 distinct keys each, covering "0" to "399". "400" was never inserted.
TEST(VerifiedPolicies, RemembersDigestsAcrossThreads) {
    VerifiedPolicySet set;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&set, t] {
            for (int i = 0; i < 100; ++i) set.insert(std::to_string(t * 100 + i));
        });
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 400; ++i) EXPECT_TRUE(set.contains(std::to_string(i)));
    EXPECT_FALSE(set.contains("400"));

    // Separate calls to verified_policies() see the same contents, so it is a single process-wide
    // set.
    verified_policies().insert("process-wide");
    EXPECT_TRUE(verified_policies().contains("process-wide"));
}

}  // namespace kvo
