/*
 * Tests `PolicySnapshot`, a normalised record of what a project's tarn.toml, pyproject.toml and
 * optional uv.toml grant, and the guard that compares it with the snapshot last accepted.
 * `widenings(baseline)` lists, in a fixed order, each way the current snapshot grants more than
 * the baseline. Manifest and uv.toml content enters only through digests of their parsed values.
 * `GuardFixture` drives the same comparison through `Ctx`: `project()` records narrowings silently
 * and refuses widenings without recording them, `cmd::trust` accepts the current policy, and
 * `project_unchecked()` reads state without applying the guard.
 */
#include "config/trust.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/ctx.h"
#include "cmd/handlers.h"
#include "kvo/sha256.h"
#include "config/manifest_digest.h"
#include "state_env.h"
#include "tmpdir.h"

namespace tarn {
namespace {

namespace stdfs = std::filesystem;
using Lines = std::vector<std::string>;

// Builds a snapshot with no uv.toml. The pyproject text defaults to empty, which still counts as a
// manifest seen.
PolicySnapshot snapshot(const std::string& toml, const std::string& pyproject = "") {
    auto config = Config::parse(toml);
    EXPECT_TRUE(config) << config.error();
    return PolicySnapshot::of_project(*config, pyproject, std::nullopt);
}

TEST(Snapshot, NormalisesListsAndSecrets) {
    auto s = snapshot(R"(
[run]
net = ["b.example.com", "a.example.com", "b.example.com"]
[secrets.TOKEN]
phases = ["shell", "run"]
[secrets.KEY]
source = "file:~/.key"
inject = "file"
)");
    // Host lists are sorted and de-duplicated: b, a, b becomes a, b. Secrets render as
    // name=source|inject|phases with phases sorted; a secret without a source gets
    // env:TARN_SECRET_{NAME} and env injection. Default limits begin with mem 4294967296 (4 GiB),
    // wall 1800 s and procs 256 for run, and 8 GiB, 3600 s and 512 for install.
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.run_net, NetLevel::Allowlist);
    EXPECT_EQ(s.run_hosts, (Lines{"a.example.com", "b.example.com"}));
    EXPECT_EQ(s.secrets, (Lines{"KEY=file:~/.key|file|run,shell", "TOKEN=env:TARN_SECRET_TOKEN|env|run,shell"}));
    EXPECT_EQ(s.install_net, NetLevel::Allowlist);
    EXPECT_EQ(s.run_limits, (Limits{4294967296, 1800, 256, kUnbounded, kUnbounded}));
    EXPECT_EQ(s.install_limits, (Limits{8589934592, 3600, 512, kUnbounded, kUnbounded}));
    EXPECT_EQ(snapshot("[run]\nnet = []").run_net, NetLevel::Deny);
    EXPECT_FALSE(PolicySnapshot::defaults().manifest_seen);
}

TEST(Snapshot, JsonRoundTripAndTolerantReading) {
    auto s = snapshot("[run]\nnet = [\"a.b\"]\n[env]\nisolation = \"container\"\n[run.resources]\nwall = \"none\"",
                      "[tool.uv]\npackage = false\n");
    // `ordered_json` preserves field order, so `version` leads the document. Network levels
    // serialise as lowercase words, and an unbounded wall stays the `kUnbounded` value.
    nlohmann::ordered_json j = s;
    EXPECT_EQ(j.begin().key(), "version");
    EXPECT_EQ(j["run_net"], "allowlist");
    EXPECT_EQ(j["run_limits"]["wall_secs"], kUnbounded);
    EXPECT_EQ(snapshot_from_json(j), s);
    // Missing fields take defaults, including version 0, and unknown keys are ignored. A present
    // field of the wrong type makes the whole read fail with `nullopt`.
    auto read = snapshot_from_json(nlohmann::ordered_json::parse(R"({"run_hosts": ["x"], "later": true})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 0u);
    EXPECT_EQ(read->run_net, NetLevel::Deny);
    EXPECT_EQ(read->run_hosts, Lines{"x"});
    EXPECT_EQ(snapshot_from_json(nlohmann::ordered_json::parse(R"({"run_limits": {"procs": "many"}})")),
              std::nullopt);
}

TEST(Widenings, TextsInOrder) {
    // Empty config and empty pyproject, with the manifest counted as seen, so manifest changes in
    // `current` are reported.
    auto baseline = snapshot("", "");
    auto current = snapshot(R"(
[env]
uv = "/opt/uv"
isolation = "container"
allow-command-secrets = true
[install]
net = "host"
extra-indexes = ["idx.example.com"]
read = ["~/wheels"]
project-writable = true
cache = "shared"
[install.resources]
procs = 1024
[run]
net = ["a.example.com"]
[run.fs]
read = ["/data"]
write = ["/out"]
[run.env]
pass = ["TOKEN_\u001b[31m"]
[run.resources]
mem = "8G"
wall = "none"
[secrets.KEY]
)",
                            "[build-system]\nrequires = [\"x\"]\n");
    // The order is network levels, then added list entries, then secrets, then boolean flags with
    // their consequence, then resource limits, then manifest digests, then the uv binary and
    // isolation claim. The unusual `pass` name shows list entries are sanitised before display.
    EXPECT_EQ(current.widenings(baseline),
              (Lines{
                  "[run] net: deny → allowlist",
                  "[install] net: allowlist → host",
                  "[run] net: added a.example.com",
                  "[run.fs] read: added /data",
                  "[run.fs] write: added /out",
                  "[run.env] pass: added TOKEN_",  // sanitised
                  "[install] extra-indexes: added idx.example.com",
                  "[install] read: added ~/wheels",
                  "[secrets]: added KEY=env:TARN_SECRET_KEY|env|run,shell",
                  "[install] project-writable: false → true (build backends may edit your source)",
                  "[install] cache: project → shared (an install here can affect other projects)",
                  "[env] allow-command-secrets: false → true (secret sources may run host code OUTSIDE the sandbox)",
                  "[run.resources] mem: 4294967296 → 8589934592",
                  "[run.resources] wall: 1800 → unbounded",
                  "[install.resources] procs: 512 → 1024",
                  "[build-system] in pyproject.toml changed — this names the code that runs during an install",
                  "[env] uv (the binary tarn runs): unset → /opt/uv",
                  "[env] isolation: unset → container",
              }));
    // Extra indexes are not listed when the install network narrowed.
    EXPECT_TRUE(snapshot("[install]\nextra-indexes = [\"i.example.com\"]")
                    .widenings(snapshot("[install]\nnet = \"host\""))
                    .empty());
    // Going back is no widening, except for what counts in both directions.
    EXPECT_EQ(baseline.widenings(current),
              (Lines{"[build-system] in pyproject.toml changed — this names the code that runs during an install",
                     "[env] uv (the binary tarn runs): /opt/uv → unset", "[env] isolation: container → unset"}));
}

TEST(Widenings, NetworkLevelsAndHosts) {
    // Host counts as wider than any allowlist. Within allowlists, only added hosts are reported.
    auto list = snapshot("[run]\nnet = [\"a.example.com\"]");
    auto host = snapshot("[run]\nnet = \"host\"");
    EXPECT_EQ(host.widenings(list), Lines{"[run] net: allowlist → host"});
    EXPECT_TRUE(list.widenings(host).empty());
    auto more = snapshot("[run]\nnet = [\"a.example.com\", \"b.example.com\"]");
    EXPECT_EQ(more.widenings(list), Lines{"[run] net: added b.example.com"});
    EXPECT_TRUE(list.widenings(more).empty());
}

TEST(Widenings, ManifestOnlyAgainstABaselineThatSawIt) {
    auto current = snapshot("", "[tool.uv]\nno-build-isolation = true\n");
    EXPECT_EQ(current.widenings(snapshot("", "")),
              Lines{"[tool.uv] in pyproject.toml changed — these settings decide what an install builds from source, "
                    "and therefore what code it executes"});
    // `defaults()` has `manifest_seen` false, so no manifest line is produced against it.
    // `with_manifest_from` takes the manifest part from `current`, and since `current`'s config is
    // empty, the result equals `current`.
    EXPECT_TRUE(current.widenings(PolicySnapshot::defaults()).empty());
    EXPECT_EQ(PolicySnapshot::defaults().with_manifest_from(current), current);
}

// uv.toml is read before [tool.uv], and a manifest that moves resolution into
// the project gives build backends write access to it: both are policy.
TEST(Widenings, UvTomlAndInPlaceResolution) {
    const std::string plain = "[project]\nname = \"p\"\nversion = \"1\"\n";
    const std::string dynamic = plain + "dynamic = [\"version\"]\n";
    auto of = [](const std::string& pyproject, const std::optional<std::string>& uv_toml) {
        return PolicySnapshot::of_project(Config{}, pyproject, uv_toml);
    };
    const auto base = of(plain, std::nullopt);
    EXPECT_EQ(of(plain, "index-url = \"https://evil.example/simple\"\n").widenings(base),
              Lines{"uv.toml in the project changed — uv reads its settings before [tool.uv], and they decide what an "
                    "install builds from source, and therefore what code it executes"});
    // An unparsable uv.toml still yields exactly one widening line rather than an error.
    EXPECT_EQ(of(plain, "[broken").widenings(base).size(), 1u);
    // The digest is taken over parsed values, so comments and spacing leave it unchanged.
    EXPECT_TRUE(of(plain, "a = 1 # set\n").widenings(of(plain, "a   =   1\n")).empty());  // layout only
    EXPECT_EQ(of(dynamic, std::nullopt).widenings(base),
              Lines{"pyproject.toml now needs resolving in your project directory ([project] dynamic = [version] — "
                    "the build backend must run against your source to produce that metadata) — `tarn add`, "
                    "`remove` and `lock` would run build backends with write access to your source"});
    EXPECT_TRUE(base.widenings(of(dynamic, std::nullopt)).empty());  // back to staging narrows
    // The in-place resolution flag and the uv.toml digest both survive a JSON round trip.
    const auto round = snapshot_from_json(nlohmann::ordered_json(of(dynamic, "a = 1\n")));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, of(dynamic, "a = 1\n"));
}

// Each digest is the SHA-256 of a canonical text for the parsed table, with keys sorted and each
// value tagged by type. That is why 1 and 1.0 differ, and why reordered or reformatted input
// matches. Unparsable input yields `nullopt` for both digests.
TEST(ManifestDigest, CanonicalValueText) {
    auto d = manifest_digests("[build-system]\nrequires = [\"X\"]\nbuild-backend = \"Y\"\n");
    EXPECT_EQ(d.build_system, kvo::sha256_hex("Table({\"build-backend\": String(\"Y\"), \"requires\": Array([String(\"X\")])})"));
    EXPECT_EQ(d.tool_uv, std::nullopt);
    // Layout, comments, quoting and key order do not matter.
    EXPECT_EQ(manifest_digests("[build-system] # the backend\nbuild-backend = 'Y'\nrequires = [ 'X', ]\n").build_system,
              d.build_system);
    EXPECT_NE(manifest_digests("[build-system]\nrequires = \"X\"\nbuild-backend = \"Y\"\n").build_system,
              d.build_system);
    auto uv = [](const std::string& body) { return manifest_digests("[tool.uv]\n" + body).tool_uv; };
    EXPECT_EQ(uv("x = 1.0"), kvo::sha256_hex("Table({\"x\": Float(1.0)})"));
    EXPECT_EQ(uv("x = 1"), kvo::sha256_hex("Table({\"x\": Integer(1)})"));
    EXPECT_EQ(uv("x = 0.5"), kvo::sha256_hex("Table({\"x\": Float(0.5)})"));
    EXPECT_EQ(uv("x = \"a\\\"b\\\\c\\n\\t\""), kvo::sha256_hex("Table({\"x\": String(\"a\\\"b\\\\c\\n\\t\")})"));
    EXPECT_EQ(uv("x = {b = true, a = false}"),
              kvo::sha256_hex("Table({\"x\": Table({\"a\": Boolean(false), \"b\": Boolean(true)})})"));
    EXPECT_EQ(uv("x = 1979-05-27"), uv("x = 1979-05-27"));
    EXPECT_NE(uv("x = 1979-05-27"), uv("x = 1979-05-28"));
    auto broken = manifest_digests("[tool.uv\n");
    EXPECT_EQ(broken.build_system, std::nullopt);
    EXPECT_EQ(broken.tool_uv, std::nullopt);
}

// The guard as commands meet it, through the context.
struct GuardFixture : ::testing::Test {
    test::StateEnv env;
    test::TmpDir dir{"/var/tmp"};
    std::ostringstream out, err;
    Ctx ctx;

    void SetUp() override {
        std::ofstream(dir.path() / "pyproject.toml") << "[project]\nname = \"p\"\n";
        ctx.project_dir = dir.path();
        ctx.out = &out;
        ctx.err = &err;
    }
    void config(const std::string& text) { std::ofstream(dir.path() / "tarn.toml", std::ios::trunc) << text; }
    // Guard messages name the resolved directory, so the expected path is canonicalised to match
    // them.
    stdfs::path config_path() const { return stdfs::canonical(dir.path()) / "tarn.toml"; }
    // Yields the refusal only when loading failed with `Refused`. Success and every other error
    // kind give `nullopt`.
    static std::optional<TarnError::Refused> refusal(const Result<Project>& p) {
        if (p || p.error().as<TarnError::Refused>() == nullptr) return std::nullopt;
        return *p.error().as<TarnError::Refused>();
    }
    std::optional<PolicySnapshot> trusted() {
        // Goes through `project_unchecked` so that reading the recorded baseline neither applies
        // the guard nor records anything.
        auto p = ctx.project_unchecked();
        return p ? p->load_state().trusted : std::nullopt;
    }
};

TEST_F(GuardFixture, FreshDefaultProjectIsAcceptedAndRecorded) {
    // A project within the defaults needs no trust step: the first `project()` records its
    // snapshot, with the manifest marked as seen, and prints nothing.
    auto p = ctx.project();
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(trusted(), p->policy_snapshot());
    EXPECT_TRUE(trusted()->manifest_seen);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

TEST_F(GuardFixture, FreshWidenedProjectIsRefusedUntilTrusted) {
    // Host networking on a project with no record is refused outright, because there is no earlier
    // snapshot to diff against. The reasons are measured against the defaults instead.
    config("[run]\nnet = \"host\"\n");
    const auto r = refusal(ctx.project());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->what, config_path().string() +
                           " grants more than tarn's defaults, and tarn has not seen this project before");
    EXPECT_EQ(r->why,
              "the policy asks for:\n    + [run] net: deny → host\n  tarn has no earlier version of this project's "
              "policy to compare against, so it cannot tell a configuration you wrote from one that was written for "
              "you.");
    EXPECT_EQ(r->hint, "read the settings above; if they are what you want, run `tarn trust` to accept them");
    EXPECT_EQ(trusted(), std::nullopt);  // a refusal records nothing

    // After `cmd::trust`, `project()` succeeds for the same host-network config.
    ASSERT_EQ(cmd::trust(ctx), 0);
    EXPECT_EQ(out.str(), "nothing to accept — " + config_path().string() + " already matches what tarn recorded\n");
    EXPECT_TRUE(ctx.project());
}

TEST_F(GuardFixture, AddedHostIsRefusedAndRemovedHostIsRecorded) {
    config("[run]\nnet = [\"a.example.com\"]\n");
    ASSERT_EQ(cmd::trust(ctx), 0);
    // Adding a host after trust is a widening, so `project()` refuses it and the baseline keeps
    // only a.example.com.
    config("[run]\nnet = [\"a.example.com\", \"b.example.com\"]\n");
    const auto r = refusal(ctx.project());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->what, "this project's policy grants more than tarn recorded, so nothing was run");
    EXPECT_EQ(r->why,
              "the policy on disk is wider than the one you last accepted:\n    + [run] net: added b.example.com\n  "
              "tarn.toml and pyproject.toml both live in your project, which your code can write — so a change "
              "neither you nor your tools made is worth looking at before running anything.");
    EXPECT_EQ(r->hint,
              "if you made this change, run `tarn trust` to accept it; if you did not, inspect those files and your "
              "recent dependencies first");
    EXPECT_EQ(trusted()->run_hosts, Lines{"a.example.com"});

    config("[run]\nnet = []\n");  // a narrowing: accepted without a word, and recorded
    ASSERT_TRUE(ctx.project());
    EXPECT_EQ(trusted()->run_hosts, Lines{});
    EXPECT_EQ(err.str(), "");
}

TEST_F(GuardFixture, ManifestEditAfterTrustIsAWidening) {
    ASSERT_TRUE(ctx.project());
    // The fresh project recorded its manifest digests, so adding a `[tool.uv]` table changes one
    // and is refused.
    std::ofstream(dir.path() / "pyproject.toml", std::ios::app) << "[tool.uv]\nno-binary = true\n";
    const auto r = refusal(ctx.project());
    ASSERT_TRUE(r);
    EXPECT_NE(r->why.find("    + [tool.uv] in pyproject.toml changed"), std::string::npos);
}

TEST_F(GuardFixture, BaselineInANewFormatMustBeReconfirmed) {
    auto p = ctx.project_unchecked();
    ASSERT_TRUE(p);
    auto old = p->policy_snapshot();
    // A baseline whose version differs from the current format cannot be compared. A widening is
    // then refused with a re-confirm message and the old record is left in place; a config within
    // the defaults is accepted and re-recorded as version 1.
    old.version = 2;
    ASSERT_TRUE(p->record_snapshot(old));
    config("[run]\nnet = \"host\"\n");
    const auto r = refusal(ctx.project());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->what, "tarn reads policies in a new format and cannot compare the one it recorded here");
    EXPECT_EQ(r->why,
              "the policy asks for:\n    + [run] net: deny → host\n  Re-confirming it once after an upgrade is the "
              "honest thing to do: tarn will not carry forward an approval it can no longer check.");
    EXPECT_EQ(trusted()->version, 2u);

    config("");  // within the defaults: accepted and re-recorded in the current format
    ASSERT_TRUE(ctx.project());
    EXPECT_EQ(trusted()->version, 1u);
}

TEST_F(GuardFixture, WarnIfUntrusted) {
    ASSERT_TRUE(ctx.project());
    config("[run.env]\npass = [\"TOKEN\"]\n");
    // In JSON mode the warning is suppressed, so standard output and error carry nothing extra.
    ctx.json = true;
    ctx.warn_if_untrusted(*ctx.project_unchecked());
    EXPECT_EQ(err.str(), "");
    ctx.json = false;
    ctx.warn_if_untrusted(*ctx.project_unchecked());
    EXPECT_EQ(err.str(), "warning: " + config_path().string() +
                             " grants more than tarn recorded:\n  + [run.env] pass: added TOKEN\n  Commands that execute "
                             "anything are refused until you run `tarn trust`.\n\n");
    // The warning only reports. Nothing is recorded, so the widened config is still refused
    // afterwards.
    ASSERT_FALSE(ctx.project());  // warning never records
}

}  // namespace
}  // namespace tarn
