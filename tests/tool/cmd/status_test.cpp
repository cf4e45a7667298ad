// `tarn status`: its display forms, the phase summary on given host facts,
// and the command through the binary.
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/layout.h"
#include "cmd/phase_status.h"
#include "cmd/status.h"
#include "fake_host.h"
#include "tarn_binary.h"

namespace tarn::cmd {
namespace {

using kvo::IsolationClaim;
using Lines = std::vector<std::string>;

// Whole hours print as h and whole minutes as m; anything else prints in seconds, and 0 prints as
// 0h. 7776000 is 2160 × 3600, so it stays in hours. 25919999 is not a whole hour and prints in
// seconds, while 25920000 and above read as unbounded.
TEST(FormatDuration, WholeUnitsAndTheUnboundedForm) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {1800, "30m"},    {3600, "1h"},        {90, "90s"},
        {0, "0h"},        {7776000, "2160h"}, {25919999, "25919999s"},
        {25920000, "unbounded (wall = \"none\")"}, {30000000, "unbounded (wall = \"none\")"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

// Values start at index 13. A top label is padded to 13 characters, for example config plus 7
// spaces. A field label takes 2 spaces of indent and is padded to 11. field_lines aligns each
// further value under the first, and an empty list prints nothing, not even the label.
TEST(Layout, ValuesStartInColumnFourteen) {
    EXPECT_EQ(top_line("config", "x"), "config       x\n");
    EXPECT_EQ(top_line("environment", "x"), "environment  x\n");
    EXPECT_EQ(field_line("provenance", "x"), "  provenance x\n");
    EXPECT_EQ(field_line(".venv", "x"), "  .venv      x\n");
    EXPECT_EQ(field_lines("writable", {"/a", "/b", "/c"}), "  writable   /a\n             /b\n             /c\n");
    EXPECT_EQ(field_lines("readable", {}), "");
}

// A run phase with every optional part filled, so rendering covers network, writable, limits,
// secrets, digest and notes together.
PhaseStatus planned_run() {
    PhaseStatus s;
    s.phase = "run";
    s.tier = "process";
    s.network = "denied";
    s.writable = {"/p (the project)", "/s/scratch"};
    s.resources = {{"mem", "4.0 GiB (NOT enforced on this host)"}, {"wall", "30m"}};
    // The prose view shows only the first 16 characters of this value.
    s.policy_digest = std::string(64, 'a');
    s.secrets = {"A", "B"};
    s.notes = {"[run.resources] wall is not enforced for `tarn run` or `tarn shell` — the interactive path has no "
               "deadline."};
    return s;
}

TEST(RenderStatus, ProseLayout) {
    StatusOutput o;
    o.project = "/p";
    o.key = "p-0123456789ab";
    o.state = "/s";
    // Positional fields in the same order as the JSON keys checked in FreshProject: path, exists,
    // provenance, python, lock, last sync, .venv link, size and startup hooks.
    o.environment = {"/s/venv", true, "sandboxed", "3.12.4", "current", "2023-11-14T22:13:20Z", "linked", "4.8 MiB",
                     {{.kind = StartupHook::Kind::Pth, .path = "site-packages/foo.pth", .owner = "foo 1.2.3"},
                      {.kind = StartupHook::Kind::Script, .path = "bin/ls", .owner = "foo 1.2.3",
                       .shadows = "/bin/ls"}}};
    PhaseStatus install;
    install.phase = "install";
    install.network = "—";
    // The embedded newline and indent do not survive as written. The expected output rewraps this
    // text as one paragraph under the heading.
    install.unavailable = "this host cannot enforce a network allowlist for the install phase\n  tarn will not "
                          "pretend to restrict egress it cannot restrict.";
    o.phases = {install, planned_run()};
    o.warnings = {"this environment was adopted from an existing .venv, so its packages never passed through the "
                  "install boundary."};
    std::ostringstream out, err;
    // Warnings go to err and everything else to out.
    render_status(o, out, err);
    // An unset config prints the defaults line. exists=true prints "installed". Each hook's
    // wording depends on its kind. Long values wrap with continuation lines aligned to the value
    // column, and the digest is cut to 16 characters.
    EXPECT_EQ(out.str(),
              "project      /p\n"
              "config       (none — defaults; write tarn.toml to change)\n"
              "state        /s\n"
              "\n"
              "environment  /s/venv\n"
              "  status     installed\n"
              "  provenance sandboxed\n"
              "  python     3.12.4\n"
              "  lockfile   current\n"
              "  last sync  2023-11-14T22:13:20Z\n"
              "  .venv      linked\n"
              "  size       4.8 MiB\n"
              "  hooks      site-packages/foo.pth (from foo 1.2.3) runs code at every Python start\n"
              "             bin/ls (from foo 1.2.3) is a command named like /bin/ls on your PATH\n"
              "\n"
              "install phase  UNAVAILABLE\n"
              "  this host cannot enforce a network allowlist for the install phase tarn\n"
              "  will not pretend to restrict egress it cannot restrict.\n"
              "\n"
              "run phase  (process tier)\n"
              "  network    denied\n"
              "  writable   /p (the project)\n"
              "             /s/scratch\n"
              "  limits     mem 4.0 GiB (NOT enforced on this host), wall 30m\n"
              "  secrets    A, B\n"
              "  digest     aaaaaaaaaaaaaaaa\n"
              "  note       [run.resources] wall is not enforced for `tarn run` or `tarn\n"
              "             shell` — the interactive path has no deadline.\n");
    // Each warning is preceded by a blank line, and its continuation lines align after "warning:
    // ".
    EXPECT_EQ(err.str(),
              "\nwarning: this environment was adopted from an existing .venv, so its packages never\n"
              "         passed through the install boundary.\n");
}

// With exists false the status line reads "not created yet", and the python, last sync, size and
// hooks lines are left out even though a size is given.
TEST(RenderStatus, AbsentEnvironmentLeavesOutItsOptionalLines) {
    StatusOutput o;
    o.config = "/p/tarn.toml";
    o.environment = {"/s/venv", false, "absent", std::nullopt, "absent", std::nullopt, "absent", "0 B", {}};
    std::ostringstream out, err;
    render_status(o, out, err);
    EXPECT_NE(out.str().find("config       /p/tarn.toml\n"), std::string::npos);
    EXPECT_NE(out.str().find("  status     not created yet\n  provenance absent\n  lockfile   absent\n"
                             "  .venv      absent\n"),
              std::string::npos)
        << out.str();
    EXPECT_EQ(out.str().find("size"), std::string::npos);
    EXPECT_EQ(err.str(), "");
}

using test::fake_host;

class PhaseSummary : public ::testing::Test {
protected:
    // Plans the phase with the real planner, uv at /opt/uv and the given host facts, then
    // summarises that plan. Only the host varies between tests.
    PhaseStatus summary(Phase phase, const TierHost& host) {
        return phase_status_of(project, phase, plan_on(project, phase, {.uv = stdfs::path("/opt/uv")}, host));
    }
    // A path under the project's state directory as a string, for comparing writable and readable
    // lines.
    std::string state(const char* rel) const { return (project.state_dir / rel).string(); }

    // Declared before project and root, which are initialised from it in declaration order.
    test::StandinProject standin;
    Project project = standin.open();
    const stdfs::path& root = standin.root();
};

TEST_F(PhaseSummary, LimitsSayWhichCeilingsHoldAndWhyNot) {
    auto host = fake_host(true, false);
    // Wraps the host's facts and overrides only the limits: memory holds, procs does not, each
    // with a detail string. The lambda captures a copy of the original function, so it never calls
    // itself.
    host.facts = [facts = host.facts](IsolationClaim claim) {
        auto caps = facts(claim);
        caps.limits = {true, false, "cgroup v1 memory controller", "no cgroup pids controller is available on this host"};
        return caps;
    };
    const auto s = summary(Phase::Run, host);
    // The held memory ceiling prints bare. The unheld procs ceiling gets "NOT enforced" followed
    // by the host's detail after a colon.
    ASSERT_GE(s.resources.size(), 2u);
    using Entry = std::pair<std::string, std::string>;
    EXPECT_EQ(s.resources[0], (Entry{"mem", "4.0 GiB"}));
    EXPECT_EQ(s.resources[1],
              (Entry{"procs", "256 (NOT enforced on this host: no cgroup pids controller is available on this host)"}));
}

TEST_F(PhaseSummary, RunOnTheProcessTier) {
    project.config.run.fs.read = {"/usr/local"};
    const auto s = summary(Phase::Run, fake_host(true, false));
    ASSERT_FALSE(s.unavailable) << *s.unavailable;
    EXPECT_EQ(s.tier, "process");
    EXPECT_EQ(s.network, "denied");
    // Run may write the project, scratch and tmp/run. It may read the venv read-only, the Python
    // cache, and the configured /usr/local, which comes last.
    EXPECT_EQ(s.writable, (Lines{root.string() + " (the project)", state("scratch"), state("tmp/run")}));
    EXPECT_EQ(s.readable, (Lines{state("venv") + " (the environment, read-only)",
                                 (standin.state.cache() / "python").string(), "/usr/local"}));
    using Entry = std::pair<std::string, std::string>;
    // Here the host gives no detail strings, so "NOT enforced" carries no reason. Wall always
    // carries the run/shell caveat.
    EXPECT_EQ(s.resources, (std::vector<Entry>{{"mem", "4.0 GiB (NOT enforced on this host)"},
                                               {"procs", "256 (NOT enforced on this host)"},
                                               {"wall", "30m (not enforced for run/shell — use cpu)"}}));
    EXPECT_EQ(s.policy_digest->size(), 64u);
    // No notes, since the planned tier needed no fallback.
    EXPECT_TRUE(s.notes.empty());
}

TEST_F(PhaseSummary, InstallKeepsTheProjectReadOnly) {
    const auto s = summary(Phase::Install, fake_host(true, false));
    ASSERT_FALSE(s.unavailable) << *s.unavailable;
    // Install gets the supervised tier, and its network is limited to the package hosts through
    // tarn's proxy.
    EXPECT_EQ(s.tier, "supervised");
    EXPECT_EQ(s.network,
              "pypi.org, files.pythonhosted.org (reached through tarn's allowlist proxy — a client that ignores "
              "HTTPS_PROXY gets no network at all)");
    // Install writes only inside the state directory. The project comes first among the readable
    // paths, read-only, and the uv path is granted second.
    EXPECT_EQ(s.writable, (Lines{state("venv"), state("cache"), state("tmp/install")}));
    EXPECT_EQ(s.readable.front(), root.string() + " (the project, read-only)");
    EXPECT_EQ(s.readable.at(1), "/opt/uv");
    EXPECT_EQ(s.resources.back().second, "1h");
}

TEST_F(PhaseSummary, ContainerLimitsAreEnforced) {
    // An allowlist plus an image on this fake host gives the container tier, with a note
    // explaining the fallback and an enforced memory ceiling.
    project.config.run.net = NetSpec{Lines{"api.example"}};
    project.config.env.image = "python:3.12";
    const auto s = summary(Phase::Run, fake_host(false, true));
    ASSERT_FALSE(s.unavailable) << *s.unavailable;
    EXPECT_EQ(s.tier, "container");
    EXPECT_EQ(s.resources.front().second, "4.0 GiB");
    EXPECT_EQ(s.notes, Lines{"using the container tier: this host cannot run the supervised tier"});
}

TEST_F(PhaseSummary, ContainerLimitsPodmanIgnoresAreNotClaimed) {
    project.config.run.net = NetSpec{Lines{"api.example"}};
    project.config.env.image = "python:3.12";
    auto host = fake_host(false, true);
    // The container limits are overridden as unheld with reasons, and the memory line must then
    // carry that reason.
    host.facts = [facts = host.facts](kvo::IsolationClaim claim) {
        auto caps = facts(claim);
        caps.container_limits = {false, false, "rootless Podman ignores it on cgroup v1",
                                 "rootless Podman ignores it on cgroup v1"};
        return caps;
    };
    const auto s = summary(Phase::Run, host);
    ASSERT_FALSE(s.unavailable) << *s.unavailable;
    EXPECT_EQ(s.resources.front().second, "4.0 GiB (NOT enforced on this host: rootless Podman ignores it on cgroup v1)");
}

TEST_F(PhaseSummary, RefusedSupervisedTierIsUnavailable) {
    project.config.run.net = NetSpec{Lines{"api.example"}};
    // An allowlist without an image on this fake host leaves the run phase unavailable instead of
    // planned.
    const auto s = summary(Phase::Run, fake_host(false, false));
    ASSERT_TRUE(s.unavailable);
    EXPECT_TRUE(s.unavailable->starts_with("this host cannot enforce a network allowlist for the run phase\n  tarn "
                                           "will not pretend"))
        << *s.unavailable;
    // An unavailable phase serialises with null tier and digest, "—" as network, an empty
    // resources object and an "unavailable" string. A planned phase has no "unavailable" key at
    // all.
    const auto json = nlohmann::ordered_json(s);
    EXPECT_EQ(json["tier"], nullptr);
    EXPECT_EQ(json["network"], "—");
    EXPECT_EQ(json["policy_digest"], nullptr);
    EXPECT_EQ(json["resources"], nlohmann::ordered_json::object());
    EXPECT_EQ(json["unavailable"], *s.unavailable);
    EXPECT_FALSE(nlohmann::ordered_json(summary(Phase::Install, fake_host(true, false))).contains("unavailable"));
}


// Keys in document order, so a comparison checks both membership and order.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// End to end through the binary on a project with no config and no environment yet.
TEST(StatusCommand, FreshProject) {
    const test::StandinProject project;
    const auto opened = project.open();
    const auto& root = project.root();
    const std::string state = opened.state_dir.string(), cache = project.state.cache().string();
    auto json = test::run_tarn("--json status", root);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    const auto doc = nlohmann::ordered_json::parse(json.out);
    EXPECT_EQ(keys(doc), (Lines{"project", "key", "config", "state", "environment", "phases", "warnings"}));
    EXPECT_EQ(doc["key"], opened.key);
    EXPECT_EQ(doc["config"], nullptr);
    EXPECT_EQ(doc["environment"].dump(), nlohmann::ordered_json({{"path", state + "/venv"},
                                                                 {"exists", false},
                                                                 {"provenance", "absent"},
                                                                 {"python", nullptr},
                                                                 {"lock", "absent"},
                                                                 {"last_sync", nullptr},
                                                                 {"venv_link", "absent"},
                                                                 {"size", "0 B"},
                                                                 {"startup_hooks", nlohmann::ordered_json::array()}})
                                             .dump());
    // The test accepts either kind of host. It treats an empty supervisor_missing() as supervised,
    // which decides the install heading and whether uv appears among its readable paths.
    const bool supervised = supervisor_missing().empty();
    const auto& install = doc["phases"][0];
    const auto& run = doc["phases"][1];
    EXPECT_EQ(install["phase"], "install");
    if (supervised) {
        EXPECT_EQ(install["readable"][1], project.uv().string());  // the uv found is granted
    }
    EXPECT_EQ(keys(run), (Lines{"phase", "tier", "network", "writable", "readable", "resources", "policy_digest",
                                "secrets", "notes"}));
    EXPECT_EQ(doc["warnings"], nlohmann::ordered_json::array());

    // The run box's ceilings hold where this host's cgroups hold it (as
    // root here); otherwise the line says why not.
    const auto held = TierHost::current().facts(IsolationClaim::Process).limits;
    // Yields the "NOT enforced" suffix only for a ceiling that does not hold.
    const auto unheld = [](bool holds, const std::string& why) {
        return holds ? std::string() : " (NOT enforced on this host: " + why + ")";
    };
    auto prose = test::run_tarn("status", root);
    ASSERT_EQ(prose.status, 0) << prose.err;
    EXPECT_EQ(prose.err, "");
    // Only the start and end are checked, because the install phase's body depends on the host.
    EXPECT_TRUE(prose.out.starts_with(
        "project      " + root.string() + "\nconfig       (none — defaults; write tarn.toml to change)\n" +
        "state        " + state + "\n\nenvironment  " + state +
        "/venv\n  status     not created yet\n  provenance absent\n  lockfile   absent\n  .venv      absent\n\n" +
        (supervised ? "install phase  (supervised tier)\n" : "install phase  UNAVAILABLE\n")))
        << prose.out;
    EXPECT_TRUE(prose.out.ends_with(
        "\nrun phase  (process tier)\n  network    denied\n  writable   " + root.string() + " (the project)\n" +
        "             " + state + "/scratch\n             " + state + "/tmp/run\n  readable   " + state +
        "/venv (the environment, read-only)\n             " + cache +
        "/python\n  limits     mem 4.0 GiB" + unheld(held.memory, held.memory_detail) + ", procs 256" +
        unheld(held.procs, held.procs_detail) + ", wall "
        "30m (not enforced for run/shell — use cpu)\n  digest     " +
        run["policy_digest"].get<std::string>().substr(0, 16) + "\n"))
        << prose.out;
    EXPECT_FALSE(stdfs::exists(project.uv().string() + ".ran"));  // status runs nothing
}

// A phase the planner refuses is shown, not raised.
TEST(StatusCommand, RunPhaseThatCannotBePlanned) {
    const test::StandinProject project;
    // A write grant on tarn's own state directory makes the planner refuse the run phase, yet
    // status must still exit 0 and report it.
    const std::string reason =
        "a grant in tarn.toml names tarn's own state directory (" + project.state.state().string() + ")";
    test::write_file(project.root() / "tarn.toml", "[run.fs]\nwrite = [\"" + project.state.state().string() + "\"]\n");
    auto json = test::run_tarn("--json status", project.root());
    ASSERT_EQ(json.status, 0) << json.err;
    const auto doc = nlohmann::ordered_json::parse(json.out);
    EXPECT_EQ(doc["config"], (project.root() / "tarn.toml").string());
    const auto& run = doc["phases"][1];
    EXPECT_EQ(run["tier"], nullptr);
    EXPECT_EQ(run["network"], "—");
    EXPECT_EQ(run["policy_digest"], nullptr);
    // The reason comes first, then a newline and a two-space indent before the rest.
    EXPECT_TRUE(run["unavailable"].get<std::string>().starts_with(reason + "\n  ")) << run.dump();

    auto prose = test::run_tarn("status", project.root());
    EXPECT_EQ(prose.status, 0);
    // In prose the reason wraps, putting the parenthesised path on its own line.
    EXPECT_NE(prose.out.find("\nrun phase  UNAVAILABLE\n  a grant in tarn.toml names tarn's own state directory\n  ("),
              std::string::npos)
        << prose.out;
}


// What state.json and the project tree record, as status reports it.
TEST(StatusCommand, RecordedEnvironment) {
    const test::StandinProject project;
    const auto opened = project.open();
    // The state directories must exist before update_state writes the state file.
    ASSERT_TRUE(opened.ensure_dirs());
    ASSERT_TRUE(opened.update_state([](State& s) {
        s.provenance = Provenance::HostInstalled;
        // The trailing terminal escape sequence must be stripped, so status reports plain 3.12.1.
        s.python = "3.12.1\x1b[31m";
        // The stored lock hash differs from the hash of the uv.lock written below, so the lockfile
        // is reported STALE.
        s.lock_hash = std::string(64, '0');
        // Milliseconds, reported as the UTC timestamp expected below.
        s.last_sync_ms = 1700000000000;
    }));
    test::write_file(project.root() / "uv.lock", "version = 1\n");
    // A real directory, not a link, gives both the venv_link text and the first warning.
    stdfs::create_directories(project.root() / ".venv");
    auto json = test::run_tarn("--json status", project.root());
    ASSERT_EQ(json.status, 0) << json.err;
    const auto doc = nlohmann::ordered_json::parse(json.out);
    const auto& e = doc["environment"];
    EXPECT_EQ(e["provenance"], "host-installed (unverified)");
    EXPECT_EQ(e["python"], "3.12.1");
    EXPECT_EQ(e["lock"], "STALE — run `tarn sync`");
    EXPECT_EQ(e["last_sync"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(e["venv_link"], "a real directory (not tarn's)");
    // Warnings come in order: first the real .venv, then the adopted host-installed environment.
    ASSERT_EQ(doc["warnings"].size(), 2u);
    EXPECT_TRUE(doc["warnings"][0].get<std::string>().starts_with("a real .venv directory exists here"));
    EXPECT_TRUE(doc["warnings"][1].get<std::string>().starts_with("this environment was adopted"));

    auto prose = test::run_tarn("status", project.root());
    EXPECT_NE(prose.out.find("  python     3.12.1\n  lockfile   STALE — run `tarn sync`\n"
                             "  last sync  2023-11-14T22:13:20Z\n  .venv      a real directory (not tarn's)\n"),
              std::string::npos)
        << prose.out;
    // In prose the warnings go to stderr, each preceded by a blank line.
    EXPECT_TRUE(prose.err.starts_with("\nwarning: a real .venv directory exists here")) << prose.err;
}

}  // namespace
}  // namespace tarn::cmd
