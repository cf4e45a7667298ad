/*
 * Checks how a phase's sandbox profile and plan are built from a project's configuration. That
 * covers the read, write and deny lists, environment variables, network mode and egress allowlist,
 * resource limits, secrets, user notes, and the isolation tier picked for a host. PlanTest opens a
 * fresh project under /var/tmp alongside a StateEnv, and the expected paths are built from its
 * home and cache directories. build() wraps build_phase_profile. plan() runs against the real
 * host, while plan_on() and choose_tier() take fake_host(supervised, podman). Refusals are
 * compared by their what, why and hint through refusal().
 */
#include "policy/policy.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "state_env.h"
#include "tmpdir.h"

namespace tarn {
namespace {

using kvo::IsolationClaim;
using kvo::NetMode;
using Lines = std::vector<std::string>;

constexpr const char* kRunHostWarning = "[run] net = \"host\" — your code has unrestricted network access.";
constexpr const char* kDropAllowlist = "Or drop the network allowlist. Run `tarn doctor` for the full picture.";

std::string str(const stdfs::path& p) { return p.string(); }

// Keeps only the variable names, in order, so a test can check which variables a phase sets, and
// their order, without their values.
Lines names(const kvo::EnvPairs& env) {
    Lines out;
    for (const auto& [name, value] : env) out.push_back(name);
    return out;
}

// Any error that is not a refusal records a test failure and yields a static placeholder. Callers
// can then go on reading what, why and hint without dereferencing null.
const TarnError::Refused& refusal(const TarnError& e) {
    static const TarnError::Refused none{"not refused", "", ""};
    const auto* r = e.as<TarnError::Refused>();
    EXPECT_NE(r, nullptr) << e.display();
    return r ? *r : none;
}

using test::fake_host;

class PlanTest : public ::testing::Test {
protected:
    // The root is canonicalised so that string comparisons with the paths the planner produces
    // still match if the temporary directory is reached through a link.
    void SetUp() override {
        root = stdfs::canonical(dir.path()) / "proj";
        stdfs::create_directories(root);
        std::ofstream(root / "pyproject.toml") << "[project]\nname = \"proj\"\n";
        auto opened = Project::at(root);
        ASSERT_TRUE(opened) << opened.error().display();
        project = std::move(*opened);
    }

    // A failed build is recorded as a test failure and returns an empty profile, so the test can
    // continue.
    PhaseProfile build(Phase phase, const PlanOptions& options = {}) {
        auto built = build_phase_profile(project, phase, options);
        EXPECT_TRUE(built) << built.error().display();
        return built ? std::move(*built) : PhaseProfile{};
    }

    // Returns a path under the project's state directory as a string; state("") keeps a trailing
    // separator.
    std::string state(const char* rel) const { return str(project.state_dir / rel); }

    test::StateEnv env;
    test::TmpDir dir{"/var/tmp"};
    stdfs::path root;
    Project project;
};

// The real host: a deny-all run needs only the process tier, whose
// self-test runs here.
TEST_F(PlanTest, DefaultRunPlan) {
    auto plan = tarn::plan(project, Phase::Run, {});
    ASSERT_TRUE(plan) << plan.error().display();
    const auto& p = plan->policy.profile;
    EXPECT_EQ(plan->policy.claim, IsolationClaim::Process);
    EXPECT_EQ(p.name, "tarn-run");

    // The expected reads are the builtin process profile's reads, followed by the venv and the
    // python directory under the cache, in that order.
    Lines reads = kvo::Profile::builtin("x", IsolationClaim::Process).fs_read;
    reads.push_back(state("venv"));
    reads.push_back(str(env.cache() / "python"));
    EXPECT_EQ(p.fs_read, reads);
    EXPECT_EQ(p.fs_write, (Lines{"$WORK", "/dev/null", "/dev/zero", state("scratch"), state("tmp/run")}));
    EXPECT_EQ(p.fs_deny, (Lines{"$REPO/.git/hooks", "~/.aws", "~/.config/gcloud", "~/.config/gh",
                                "~/.docker/config.json", "~/.git-credentials", "~/.kube/config", "~/.netrc",
                                "~/.pypirc", "~/.ssh", "~/Library/Caches/com.apple.python"}));
    EXPECT_EQ(p.net_mode, NetMode::Deny);
    EXPECT_TRUE(p.net_egress.empty());
    // The run defaults are 4294967296 bytes (4 GiB) of memory, 256 processes, and 1800 seconds
    // (half an hour) of wall time.
    EXPECT_EQ(p.mem_bytes, 4294967296u);
    EXPECT_EQ(p.max_procs, 256u);
    EXPECT_EQ(p.wall_secs, 1800u);

    // Order matters here: the venv's bin leads PATH, and PYTHONHOME is set to empty rather than
    // left out.
    const kvo::EnvPairs expected_env = {
        {"VIRTUAL_ENV", state("venv")},
        {"PATH", state("venv/bin") + ":/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/local/bin:"
                                     "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"TMPDIR", state("tmp/run")},
        {"PYTHONHOME", ""}};
    EXPECT_EQ(plan->env, expected_env);
    EXPECT_TRUE(plan->notes.empty());
    EXPECT_EQ(plan->workdir, str(root));
    EXPECT_FALSE(plan->workspace_read_only);
    EXPECT_EQ(plan->phase, Phase::Run);
    EXPECT_EQ(plan->digest, plan->policy.digest().value());
    EXPECT_EQ(plan->digest.size(), 64u);
}

TEST_F(PlanTest, RunWall) {
    struct Case {
        std::optional<std::string> wall;
        std::uint64_t secs;
        bool note;
    };
    // NONE lifts the limit to 31536000 seconds, which is 365 days, without a note. 10m becomes 600
    // seconds with a note that run does not enforce it. An absent value keeps the 1800-second
    // default.
    for (const auto& c : {Case{"NONE", 31536000, false}, Case{"10m", 600, true}, Case{std::nullopt, 1800, false}}) {
        project.config.run.resources.wall = c.wall;
        auto built = build(Phase::Run);
        EXPECT_EQ(built.profile.wall_secs, c.secs) << c.wall.value_or("absent");
        EXPECT_EQ(built.notes.size(), c.note ? 1u : 0u) << c.wall.value_or("absent");
    }
    project.config.run.resources.wall = "10m";
    EXPECT_EQ(build(Phase::Shell).notes.at(0),
              (Note{"[run.resources] wall is not enforced for `tarn run` or `tarn shell` — the interactive path has no "
                    "deadline. It is enforced for installs. For a kernel-enforced ceiling on a runaway command, set "
                    "[run.resources] cpu.",
                    false}));

    // Text that is not a duration fails the build with a sandbox error rather than a refusal.
    project.config.run.resources.wall = "ten minutes";
    auto bad = build_phase_profile(project, Phase::Run, {});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().as<TarnError::Sandbox>(), nullptr) << bad.error().display();
}

TEST_F(PlanTest, RunNetwork) {
    project.config.run.net = NetSpec{NetWord::Host};
    // Host mode ignores --allow-net: the egress list stays empty and the only note is the
    // unrestricted-network warning.
    auto host = build(Phase::Run, {.allow_net = {"extra.example"}});
    EXPECT_EQ(host.profile.net_mode, NetMode::Host);
    EXPECT_TRUE(host.profile.net_egress.empty());
    EXPECT_EQ(host.notes, (std::vector<Note>{{kRunHostWarning, true}}));

    project.config.run.net = NetSpec{Lines{"a.example"}};
    // Extra hosts are appended after the configured ones. The mode stays Deny with an egress list,
    // and the note tells the user the widening is not saved.
    auto listed = build(Phase::Run, {.allow_net = {"b.example", "c.example"}});
    EXPECT_EQ(listed.profile.net_mode, NetMode::Deny);
    EXPECT_EQ(listed.profile.net_egress, (Lines{"a.example", "b.example", "c.example"}));
    EXPECT_EQ(listed.notes, (std::vector<Note>{{"--allow-net widened this run to b.example, c.example (not saved; use "
                                                "`tarn allow` to keep it)",
                                                false}}));
}

TEST_F(PlanTest, AnAgentRunIsNamedForItsAgent) {
    EXPECT_EQ(build(Phase::Run).profile.name, "tarn-run");
    EXPECT_EQ(build(Phase::Run, {.agent = kvo::AgentRuntime::Claude}).profile.name, "agent-claude");
    EXPECT_EQ(build(Phase::Run, {.agent = kvo::AgentRuntime::Codex}).profile.name, "agent-codex");
}

TEST_F(PlanTest, EnvPassSortedWithoutRepeats) {
    // The configured names join the defaults, the result is sorted, and the repeated EDITOR
    // appears only once.
    project.config.run.env.pass = {"HOME", "EDITOR", "EDITOR"};
    EXPECT_EQ(build(Phase::Run).profile.env_pass, (Lines{"COLORTERM", "EDITOR", "HOME", "LANG", "PATH", "TERM"}));
}

TEST_F(PlanTest, GrantsIntoOwnStateRefused) {
    stdfs::create_directories(project.state_dir / "venv");
    stdfs::create_directories(env.cache() / "python");
    // A link in the home directory points to the state directory, so ~/link/venv reaches the state
    // only once links are resolved.
    stdfs::create_directory_symlink(project.state_dir, env.home() / "link");
    struct Case {
        std::string entry;
        const char* label;
    };
    // The refused spellings are: the state directory with a trailing separator, a path inside it,
    // its parent (which contains it), a home-relative path through the link, and the python
    // directory under the cache, which is labelled as the cache.
    for (const auto& c : {Case{state(""), "state directory"}, Case{state("venv"), "state directory"},
                          Case{str(project.state_dir.parent_path()), "state directory"},
                          Case{"~/link/venv", "state directory"},
                          Case{str(env.cache() / "python"), "cache"}}) {
        project.config.run.fs.write = {c.entry};
        auto built = build_phase_profile(project, Phase::Run, {});
        ASSERT_FALSE(built) << c.entry;
        EXPECT_EQ(refusal(built.error()).what,
                  "a grant in tarn.toml names tarn's own " + std::string(c.label) + " (" + c.entry + ")");
    }

    project.config.run.fs.write = {state("venv")};
    const auto refused = build_phase_profile(project, Phase::Run, {});
    ASSERT_FALSE(refused);
    const auto& r = refusal(refused.error());
    EXPECT_EQ(r.why, str(project.state_dir) +
                         " holds this project's environment, its receipts, and the policy baseline tarn compares "
                         "against. Granting it to a phase would let the code the boundary contains rewrite what the "
                         "next command trusts, so tarn refuses this whether or not the configuration itself is "
                         "trusted.");
    EXPECT_EQ(r.hint, "remove that entry — tarn already grants each phase the parts of its state that phase needs");

    project.config.run.fs.write = {"~/data", "/opt"};
    auto fine = build(Phase::Run);
    // Index 5 is the first entry after the five default writes ($WORK, /dev/null, /dev/zero,
    // scratch and tmp/run), and ~/data arrives expanded against the test's home.
    EXPECT_EQ(fine.profile.fs_write.at(5), str(env.home() / "data"));
    // "/opt" is already a read of the base; writes keep their first occurrence only.
    project.config.run.fs.read = {"/opt", "~/data"};
    auto reads = build(Phase::Run).profile.fs_read;
    EXPECT_EQ(std::count(reads.begin(), reads.end(), "/opt"), 1);
    EXPECT_EQ(reads.back(), str(env.home() / "data"));
}

TEST_F(PlanTest, InstallProjectAccess) {
    // In a default install the workspace is read-only but readable, and uv works in the project
    // root with egress to the two PyPI hosts only. The limits rise to 8 GiB, 512 processes and
    // 3600 seconds.
    auto ro = build(Phase::Install, {.uv = stdfs::path("/usr/bin/uv")});
    EXPECT_TRUE(ro.workspace_read_only);
    EXPECT_NE(std::find(ro.profile.fs_read.begin(), ro.profile.fs_read.end(), str(root)), ro.profile.fs_read.end());
    EXPECT_TRUE(ro.notes.empty());
    EXPECT_EQ(ro.workdir, str(root));
    EXPECT_EQ(ro.profile.net_egress, (Lines{"pypi.org", "files.pythonhosted.org"}));
    EXPECT_EQ(ro.profile.tools, Lines{"uv"});
    EXPECT_EQ(ro.profile.mem_bytes, 8589934592u);
    EXPECT_EQ(ro.profile.max_procs, 512u);
    EXPECT_EQ(ro.profile.wall_secs, 3600u);
    EXPECT_EQ(names(ro.env), (Lines{"UV_PROJECT_ENVIRONMENT", "UV_CACHE_DIR", "UV_PYTHON_INSTALL_DIR",
                                    "UV_PYTHON_DOWNLOADS", "TMPDIR", "PATH", "VIRTUAL_ENV", "UV_COMPILE_BYTECODE",
                                    "UV_NO_SYSTEM_CONFIG", "XDG_CONFIG_HOME"}));
    // uv's user configuration is looked for where nothing is, or can be put.
    EXPECT_EQ(ro.env.back().second, state("no-config"));
    EXPECT_FALSE(stdfs::exists(project.state_dir / "no-config"));
    // Entry 1 is UV_CACHE_DIR, which under the default cache scope points into the project's
    // state.
    EXPECT_EQ(ro.env.at(1).second, state("cache"));

    const auto stage = project.state_dir / "stage";
    // A staged install works in the stage directory, so the project root drops out of the reads
    // and the workspace is not read-only.
    auto staged = build(Phase::Install, {.workdir = stage});
    EXPECT_FALSE(staged.workspace_read_only);
    EXPECT_EQ(std::find(staged.profile.fs_read.begin(), staged.profile.fs_read.end(), str(root)),
              staged.profile.fs_read.end());
    EXPECT_TRUE(staged.notes.empty());
    EXPECT_EQ(staged.workdir, str(stage));

    // Writing in place is allowed, but it comes with a warning note.
    auto in_place = build(Phase::Install, {.in_place = true});
    EXPECT_FALSE(in_place.workspace_read_only);
    ASSERT_EQ(in_place.notes.size(), 1u);
    EXPECT_TRUE(in_place.notes[0].warning);
    EXPECT_TRUE(in_place.notes[0].text.starts_with("the install phase can write to your project directory"));

    project.config.install.net = InstallNet::Host;
    project.config.install.cache = CacheScope::Shared;
    project.config.env.python = "3.12";
    // Host networking drops the egress list and adds one note. The shared cache scope moves
    // UV_CACHE_DIR to the user cache's uv directory, and a configured Python version adds
    // UV_PYTHON as the last variable.
    auto host = build(Phase::Install);
    EXPECT_EQ(host.profile.net_mode, NetMode::Host);
    EXPECT_TRUE(host.profile.net_egress.empty());
    EXPECT_EQ(host.notes.size(), 1u);
    EXPECT_EQ(host.env.at(1).second, str(env.cache() / "uv"));
    EXPECT_EQ(host.env.back(), (std::pair<std::string, std::string>{"UV_PYTHON", "3.12"}));
}

TEST_F(PlanTest, InstallPlanOnSupervisedHost) {
    // fake_host(true, false) offers the supervised tier without container support. The install
    // phase then runs supervised, and the read-only workspace flag reaches the policy as well.
    auto plan = plan_on(project, Phase::Install, {}, fake_host(true, false));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->policy.claim, IsolationClaim::Supervised);
    EXPECT_TRUE(plan->workspace_read_only);
    EXPECT_TRUE(plan->policy.workspace_read_only);
}

// The real host: the index allowlist runs at the supervised tier exactly
// when the supervisor probe reports the full stack.
TEST_F(PlanTest, InstallPlanOnThisHost) {
    // supervisor_missing lists what this host lacks for the supervised tier. When that list is
    // non-empty, the refusal's why gives each missing item as an indented bullet; the test checks
    // the first one.
    const auto missing = supervisor_missing();
    auto plan = tarn::plan(project, Phase::Install, {});
    if (missing.empty()) {
        ASSERT_TRUE(plan) << plan.error().display();
        EXPECT_EQ(plan->policy.claim, IsolationClaim::Supervised);
        return;
    }
    ASSERT_FALSE(plan);
    EXPECT_EQ(refusal(plan.error()).what, "this host cannot enforce a network allowlist for the install phase");
    EXPECT_NE(refusal(plan.error()).why.find("     - " + missing.front()), std::string::npos);
}

TEST_F(PlanTest, SecretsFollowTheirPhases) {
    // TOKEN is limited by its last field to the shell phase. ALWAYS, with every field empty,
    // reaches both phases checked here.
    project.config.secrets["TOKEN"] = SecretSection{"env:MY_TOKEN", "file", "1h", {"shell"}};
    project.config.secrets["ALWAYS"] = SecretSection{};
    auto shell = build(Phase::Shell).profile;
    // Names come out sorted, and secret_grants follows the same order, with ALWAYS's unset fields
    // as nullopt.
    EXPECT_EQ(shell.secrets, (Lines{"ALWAYS", "TOKEN"}));
    EXPECT_EQ(shell.secret_grants.at(1), (kvo::SecretGrant{"TOKEN", "env:MY_TOKEN", "file", "1h"}));
    EXPECT_EQ(shell.secret_grants.at(0), (kvo::SecretGrant{"ALWAYS", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(build(Phase::Run).profile.secrets, Lines{"ALWAYS"});
}

TEST_F(PlanTest, ProvisionProfile) {
    // Building the provision profile also creates tmp/provision/cache in the state directory.
    auto built = build(Phase::Provision, {.uv = stdfs::path("/usr/bin/uv")});
    EXPECT_TRUE(stdfs::is_directory(project.state_dir / "tmp" / "provision" / "cache"));
    EXPECT_EQ(built.profile.name, "tarn-provision");
    EXPECT_EQ(built.profile.net_egress.size(), 5u);
    EXPECT_EQ(built.profile.mem_bytes, 2147483648u);
    EXPECT_EQ(built.workdir, state("tmp/provision"));
    EXPECT_EQ(names(built.env), (Lines{"UV_PYTHON_INSTALL_DIR", "UV_PYTHON_DOWNLOADS", "UV_PYTHON_INSTALL_BIN",
                                       "UV_CACHE_DIR", "TMPDIR", "PATH", "UV_NO_SYSTEM_CONFIG", "XDG_CONFIG_HOME"}));
    // The uv path passed in becomes the last read grant.
    EXPECT_EQ(built.profile.fs_read.back(), "/usr/bin/uv");
}

TEST_F(PlanTest, TierChoice) {
    struct Case {
        const char* name;
        NetSpec net;
        std::optional<std::string> isolation, image;
        bool supervised, podman;
        IsolationClaim claim;
        bool note;
    };
    const NetSpec deny{NetWord::Deny}, host{NetWord::Host}, one{Lines{"api.example"}};
    // Deny-all and host networking stay at the process tier even without a supervisor. An
    // allowlist goes supervised when the host offers it, and falls back to the container tier with
    // a note when only containers and an image are available. An explicit supervised request is
    // returned as asked. Surrounding spaces and upper case in the isolation word are accepted, as
    // the blank AUTO row shows.
    const Case cases[] = {
        {"deny-all", deny, std::nullopt, std::nullopt, false, false, IsolationClaim::Process, false},
        {"host", host, std::nullopt, std::nullopt, false, false, IsolationClaim::Process, false},
        {"listed", one, std::nullopt, std::nullopt, true, true, IsolationClaim::Supervised, false},
        {"blank AUTO", one, "  AUTO ", std::nullopt, true, false, IsolationClaim::Supervised, false},
        {"fallback", one, std::nullopt, "python:3.12", false, true, IsolationClaim::Container, true},
        {"asked", one, "supervised", std::nullopt, false, false, IsolationClaim::Supervised, false},
    };
    for (const auto& c : cases) {
        project.config.run.net = c.net;
        project.config.env.isolation = c.isolation;
        project.config.env.image = c.image;
        auto profile = build(Phase::Run).profile;
        auto choice = choose_tier(project.config, Phase::Run, profile, fake_host(c.supervised, c.podman));
        ASSERT_TRUE(choice) << c.name << ": " << choice.error().display();
        EXPECT_EQ(choice->claim, c.claim) << c.name;
        // choose_tier also writes the chosen claim into the profile it is given.
        EXPECT_EQ(profile.isolation, c.claim) << c.name;
        EXPECT_EQ(choice->note.has_value(), c.note) << c.name;
    }
}

TEST_F(PlanTest, ContainerFallbackIsAnnounced) {
    project.config.run.net = NetSpec{Lines{"api.example"}};
    project.config.env.image = "python:3.12";
    // Only container support is present, so the image from [env] is used and the fallback is
    // reported as a plain note rather than a warning.
    auto plan = plan_on(project, Phase::Run, {}, fake_host(false, true));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->policy.claim, IsolationClaim::Container);
    EXPECT_EQ(plan->policy.profile.image, "python:3.12");
    EXPECT_EQ(plan->notes, (std::vector<Note>{{"using the container tier: this host cannot run the supervised tier",
                                               false}}));
}

TEST_F(PlanTest, AllowlistRefusal) {
    project.config.run.net = NetSpec{Lines{"api.example"}};
    project.config.env.image = "python:3.12";  // no Podman: no fallback
    auto run = plan_on(project, Phase::Run, {}, fake_host(false, false));
    ASSERT_FALSE(run);
    const auto& r = refusal(run.error());
    EXPECT_EQ(r.what, "this host cannot enforce a network allowlist for the run phase");
    // The why lists the two capabilities this fake host lacks for the supervised tier.
    EXPECT_EQ(r.why,
              "tarn will not pretend to restrict egress it cannot restrict.\n   the supervised tier needs:\n     - "
              "network-namespace\n     - loopback-egress-proxy");
    EXPECT_TRUE(r.hint.starts_with("On macOS the supervised tier needs only macOS's own Seatbelt"));
    EXPECT_TRUE(r.hint.ends_with(std::string(" ") + kDropAllowlist));

    // For install, the hint ends with the host-network downgrade instead of dropping the
    // allowlist.
    auto install = plan_on(project, Phase::Install, {}, fake_host(false, false));
    ASSERT_FALSE(install);
    EXPECT_TRUE(refusal(install.error())
                    .hint.ends_with(" Or set [install] net = \"host\" in tarn.toml to install with unrestricted "
                                    "network access — a warned, recorded downgrade. Run `tarn doctor` for the full "
                                    "picture."));
}

TEST_F(PlanTest, RequestedTierRefusals) {
    project.config.run.net = NetSpec{Lines{"api.example"}};
    // The isolation word is trimmed, so " process " asks for the process tier. That tier is
    // refused for an allowlist even though the host offers the supervised tier.
    project.config.env.isolation = " process ";
    auto process = plan_on(project, Phase::Run, {}, fake_host(true, false));
    ASSERT_FALSE(process);
    EXPECT_EQ(refusal(process.error()).what, "[env] isolation = \"process\" cannot enforce a network allowlist");

    project.config.run.net = NetSpec{NetWord::Deny};
    // Deny-all networking, with both tiers offered, still refuses hardened-container, and the
    // refusal passes a metadata error on in why.
    project.config.env.isolation = "hardened-container";
    auto hardened = plan_on(project, Phase::Run, {}, fake_host(true, true));
    ASSERT_FALSE(hardened);
    const auto& r = refusal(hardened.error());
    EXPECT_EQ(r.what, "the run phase cannot run at the hardened-container tier on this host");
    EXPECT_TRUE(r.why.starts_with("Metadata error: isolation claim 'hardened-container'")) << r.why;
    EXPECT_EQ(r.hint, "run `tarn doctor` to see what this host can enforce");
}

TEST_F(PlanTest, WorkingDirectoryHoldingCredentials) {
    const auto home = stdfs::canonical(env.home());
    const auto denies = build(Phase::Run).profile.fs_deny;
    EXPECT_TRUE(check_workdir(str(root), denies));

    // Home is refused because ~/.aws would lie inside it even though nothing is there yet, which
    // "(or could)" marks.
    auto missing = check_workdir(str(home), denies);
    ASSERT_FALSE(missing);
    EXPECT_EQ(refusal(missing.error()).what, "the working directory (" + str(home) + ") contains ~/.aws (or could)");

    stdfs::create_directories(home / ".ssh");
    // Once ~/.ssh exists it is named ahead of ~/.aws, which comes first in the deny list but is
    // absent. The ~ is shown expanded to the home path in the message.
    auto present = check_workdir("~", denies);
    ASSERT_FALSE(present);
    EXPECT_EQ(refusal(present.error()).what, "the working directory (" + str(home) + ") contains ~/.ssh");

    // A pyproject.toml in the home directory makes it the project root.
    std::ofstream(home / "pyproject.toml") << "[project]\nname = \"home\"\n";
    auto at_home = Project::at(home);
    ASSERT_TRUE(at_home) << at_home.error().display();
    // A project rooted at home fails at plan time with the same refusal, plus a hint to run tarn
    // from the project itself.
    auto plan = tarn::plan(*at_home, Phase::Run, {});
    ASSERT_FALSE(plan);
    const auto& r = refusal(plan.error());
    EXPECT_EQ(r.what, "the working directory (" + str(home) + ") contains ~/.ssh");
    EXPECT_TRUE(r.hint.starts_with("run tarn from the project itself"));
}

}  // namespace
}  // namespace tarn
