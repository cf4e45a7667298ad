// `tarn doctor`: its display form and the command through the binary.
#include "cmd/doctor.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "kvo/driver/capabilities.h"
#include "tarn_binary.h"

namespace tarn::cmd {
namespace {

// The output is built by hand, and uv, memory limits, process limits and the egress allowlist are
// left at their defaults. The expected text therefore shows how unset values render: "NOT FOUND"
// for uv, and a padded "no " for each limit.
TEST(RenderDoctor, SupervisedGapsAndVerdicts) {
    DoctorOutput o;
    o.os = "linux";
    o.mechanism = "landlock+seccomp";
    o.syscall_filter = true;
    // Each tier entry is a name, whether it is available, and an optional note. The note is
    // printed in parentheses after a padded "no" only when it is present.
    o.tiers = {{"process", true, std::nullopt}, {"container", false, "needs rootless Podman"}};
    // A non-empty supervised_missing list is what brings in the "supervised tier is unavailable"
    // block. That block names each missing component on its own "  - " line before the fixed
    // explanation.
    o.supervised_missing = {"network-namespace"};
    // Each verdict is a phase, whether it passes, and its detail. In the "this project" section,
    // "yes" and a padded "no " share a three-column width.
    o.verdicts = {{"install", false, "no allowlist"}, {"run", true, "process tier, network denied"}};
    std::ostringstream out;
    render_doctor(o, out);
    EXPECT_EQ(out.str(),
              "host         linux (landlock+seccomp)\n"
              "uv           NOT FOUND\n"
              "\n"
              "enforcement\n"
              "  syscall filter    yes\n"
              "  memory limits     no \n"
              "  process limits    no \n"
              "  egress allowlist  no \n"
              "\n"
              "isolation tiers\n"
              "  process              yes\n"
              "  container            no   (needs rootless Podman)\n"
              "\n"
              "the supervised tier is unavailable because:\n"
              "  - network-namespace\n"
              "  Installs need it to restrict egress to package registries. On macOS the\n"
              "  supervised tier needs only macOS's own Seatbelt (`sandbox-exec`) and the\n"
              "  ability to bind loopback — nothing to install. An unusable tier here\n"
              "  means something on this machine is blocking one of them (an MDM profile,\n"
              "  or a security agent); the component list above names which. Without it,\n"
              "  set [install] net = \"host\" to install with unrestricted network access —\n"
              "  warned and recorded.\n"
              "\n"
              "this project\n"
              "  install   no  no allowlist\n"
              "  run       yes process tier, network denied\n");
    // The JSON form writes the unset uv as null. It drops "note" entirely from a tier that has
    // none, rather than writing null.
    const auto json = nlohmann::ordered_json(o);
    EXPECT_EQ(json["uv"], nullptr);
    EXPECT_FALSE(json["tiers"][0].contains("note"));
    EXPECT_EQ(json["tiers"][1]["note"], "needs rootless Podman");
}

// host_report turns the engine's capabilities report into doctor's tier list. Each input tier
// carries a name, an optional note, a Verified state and a final bool, and the two flags together
// decide availability.
TEST(HostReport, TiersAndEgress) {
    kvo::CapabilitiesReport report;
    report.os = "linux";
    report.tiers = {{"workspace", std::nullopt, kvo::Verified::Yes, true},
                    {"process", std::nullopt, kvo::Verified::No, true},
                    {"supervised", std::nullopt, kvo::Verified::Yes, true},
                    {"container", "needs Podman", kvo::Verified::NotApplicable, true},
                    {"microvm", std::nullopt, kvo::Verified::NotApplicable, false}};
    // The second argument is the list of missing supervised components. It is empty here, so the
    // egress allowlist is reported as present even though report.egress_allowlist was never set.
    auto o = host_report(report, {});
    // Five tiers go in and four come out: the workspace tier is not listed, so index 0 is
    // "process".
    ASSERT_EQ(o.tiers.size(), 4u);
    EXPECT_EQ(o.tiers[0].tier, "process");
    EXPECT_FALSE(o.tiers[0].available);  // supported but its self-test failed
    EXPECT_TRUE(o.tiers[1].available);
    // Container has Verified::NotApplicable and its final bool set, so nothing needs to pass and
    // it counts as available. Microvm, with the same state but a false bool, does not.
    EXPECT_TRUE(o.tiers[2].available);  // nothing to verify
    EXPECT_FALSE(o.tiers[3].available);
    EXPECT_TRUE(o.egress_allowlist);
    EXPECT_FALSE(host_report(report, {"landlock"}).egress_allowlist);
    report.egress_allowlist = true;
    EXPECT_TRUE(host_report(report, {"landlock"}).egress_allowlist);
}

TEST(DoctorCommand, FreshProjectAndOutsideAnyProject) {
    const test::StandinProject project;
    const bool supervised = supervisor_missing().empty();
    auto json = test::run_tarn("--json doctor", project.root());
    EXPECT_EQ(json.status, supervised ? 0 : 1) << json.err;
    EXPECT_EQ(json.err, "");
    const auto doc = nlohmann::ordered_json::parse(json.out);
    std::vector<std::string> keys, tiers;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    for (const auto& t : doc["tiers"]) tiers.push_back(t["tier"]);
    // The JSON keys must come out in exactly this order. The test reads them from an ordered_json
    // parse, so any reordering or added member fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"os", "mechanism", "strongest_tier", "syscall_filter", "memory_limit",
                                              "process_limit", "memory_limit_detail", "process_limit_detail",
                                              "egress_allowlist", "tiers", "supervised_missing", "uv", "verdicts"}));
    // The binary lists "hardened-container" as well, which makes five tiers, unlike the four that
    // host_report gives in the test above.
    EXPECT_EQ(tiers, (std::vector<std::string>{"process", "supervised", "container", "hardened-container", "microvm"}));
    // The expected memory_limit comes from the live capabilities report, so the check holds
    // whatever this host supports.
    EXPECT_EQ(doc["memory_limit"], kvo::capabilities_report().host.limits.memory);
    EXPECT_EQ(doc["uv"], "uv 0.0.0 (stand-in)");
    // Index 1 is the run verdict. Its members must serialise in the order phase, ok, detail.
    EXPECT_EQ(doc["verdicts"][1].dump(), R"({"phase":"run","ok":true,"detail":"process tier, network denied"})");

    // Prose and JSON are two renderings of the same checks, so they must agree on the exit status.
    auto prose = test::run_tarn("doctor", project.root());
    EXPECT_EQ(prose.status, json.status);
    const auto report = kvo::capabilities_report();
    // The prefix is built from the live report's os and mechanism, so only the layout is pinned,
    // not the host's values.
    EXPECT_TRUE(prose.out.starts_with("host         " + report.os + " (" + report.mechanism +
                                      ")\nuv           uv 0.0.0 (stand-in)\n\nenforcement\n  syscall filter    "))
        << prose.out;
    EXPECT_NE(prose.out.find("\n\nisolation tiers\n  process              "), std::string::npos) << prose.out;
    EXPECT_TRUE(prose.out.ends_with("\n  run       yes process tier, network denied\n")) << prose.out;

    const auto elsewhere = project.base() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    auto outside = test::run_tarn("doctor", elsewhere);
    // Without a project there are no verdicts. Doctor then exits 0 even on a host where the
    // supervised tier is missing, and it omits the "this project" section.
    EXPECT_EQ(outside.status, 0);
    EXPECT_EQ(outside.err, "");
    EXPECT_EQ(outside.out.find("this project"), std::string::npos);
    EXPECT_EQ(nlohmann::ordered_json::parse(test::run_tarn("--json doctor", elsewhere).out)["verdicts"],
              nlohmann::ordered_json::array());
}

// Doctor's exit status tells a script that the project cannot run here.
TEST(DoctorCommand, RunPhaseThatCannotBePlanned) {
    // Each case writes a tarn.toml that makes the run phase impossible to plan. Doctor must report
    // "no" with the reason and exit 1 in both output forms.
    const test::StandinProject project;
    // The grant in the first case names the exact state directory that this StateEnv gives the
    // binary.
    const std::string state_root = project.state.state().string();
    const struct {
        std::string toml, reason;
    } cases[] = {
        {"[run.fs]\nwrite = [\"" + state_root + "\"]\n",
         "a grant in tarn.toml names tarn's own state directory (" + state_root + ")"},
        {"[env]\nisolation = \"microvm\"\n", "the run phase cannot run at the microvm tier on this host"},
    };
    for (const auto& c : cases) {
        test::write_file(project.root() / "tarn.toml", c.toml);
        auto prose = test::run_tarn("doctor", project.root());
        EXPECT_EQ(prose.status, 1);
        EXPECT_NE(prose.out.find("\n  run       no  " + c.reason + "\n"), std::string::npos) << prose.out;
        auto json = test::run_tarn("--json doctor", project.root());
        EXPECT_EQ(json.status, 1);
        const auto verdict = nlohmann::ordered_json::parse(json.out)["verdicts"][1];
        EXPECT_EQ(verdict["ok"], false);
        EXPECT_TRUE(verdict["detail"].get<std::string>().starts_with(c.reason + "\n")) << verdict.dump();
    }
}

// A uv named by tarn.toml may be a file the project's code wrote: doctor
// says where it is and never runs it.
TEST(DoctorCommand, NeverRunsAConfiguredUv) {
    const test::StandinProject project;
    const auto outside = project.base() / "tools" / "uv";
    const auto inside = project.root() / "uv";
    test::write_standin_uv(outside);
    test::write_standin_uv(inside);
    const struct {
        std::filesystem::path path;
        std::string shown;
    } cases[] = {
        {outside, outside.string() + " (configured; not executed here)"},
        {inside, "REFUSED — [env] uv points inside your project directory"},
    };
    for (const auto& c : cases) {
        test::write_file(project.root() / "tarn.toml", "[env]\nuv = \"" + c.path.string() + "\"\n");
        auto json = test::run_tarn("--json doctor", project.root());
        const auto uv = nlohmann::ordered_json::parse(json.out)["uv"].get<std::string>();
        EXPECT_TRUE(uv.starts_with(c.shown)) << uv;
        EXPECT_FALSE(std::filesystem::exists(c.path.string() + ".ran"));
    }
}

// Where this host's cgroups hold a box to its ceilings (root here, or a
// user with a delegated cgroup v2 subtree), doctor says so and how.
TEST(DoctorCommand, ReportsTheBoxCeilingsThisHostHolds) {
    // The ceilings are read from this host's capabilities. The test skips, with both details in
    // the message, unless memory and process limits are both held.
    const auto limits = kvo::capabilities_report().host.limits;
    if (!limits.memory || !limits.procs)
        GTEST_SKIP() << "this host holds no box to both ceilings: memory: " << limits.memory_detail
                     << "; processes: " << limits.procs_detail;
    const test::StandinProject project;
    const auto doc = nlohmann::ordered_json::parse(test::run_tarn("--json doctor", project.root()).out);
    EXPECT_EQ(doc["memory_limit"], true);
    EXPECT_EQ(doc["process_limit"], true);
    const auto prose = test::run_tarn("doctor", project.root()).out;
    // When a limit is held, its "yes" is followed by two spaces and the report's detail in
    // parentheses. The two limit lines must appear together in this order.
    EXPECT_NE(prose.find("  memory limits     yes  (" + limits.memory_detail + ")\n  process limits    yes  (" +
                         limits.procs_detail + ")\n"),
              std::string::npos)
        << prose;
}

// A version manager's shim first on PATH: doctor and the install commands
// say plainly what it is and what to do, and never run it; with TARN_UV
// naming a real uv (the remedy) doctor shows its version.
TEST(DoctorCommand, NamesAShimFirstOnPath) {
    // The project is not const because its environment is changed below, before each run.
    test::StandinProject project;
    const auto shim = project.base() / "pyenv" / "shims" / "uv";
    test::write_standin_uv(shim);
    // TARN_UV is unset so that uv is looked up on PATH, where the shim directory is placed first.
    project.state.env.unset("TARN_UV");
    project.state.env.set("PATH", shim.parent_path().string() + ":" + std::getenv("PATH"));
    const std::string named = "the uv tarn found, " + shim.string() + ", is a version manager's shim, not uv itself";

    const auto doctor = test::run_tarn("doctor", project.root());
    EXPECT_NE(doctor.out.find("uv           REFUSED — " + named), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("or set TARN_UV to it"), std::string::npos) << doctor.out;
    // sync meets the same refusal as doctor: it exits 2 and names the shim along with the same
    // remedy on stderr.
    const auto sync = test::run_tarn("sync", project.root());
    EXPECT_EQ(sync.status, 2);
    EXPECT_NE(sync.err.find(named), std::string::npos) << sync.err;
    EXPECT_NE(sync.err.find("or set TARN_UV to it"), std::string::npos) << sync.err;
    EXPECT_FALSE(std::filesystem::exists(shim.string() + ".ran"));

    project.state.env.set("TARN_UV", project.uv().string());
    const auto fixed = test::run_tarn("doctor", project.root());
    EXPECT_NE(fixed.out.find("uv           uv 0.0.0 (stand-in)\n"), std::string::npos) << fixed.out;
}

}  // namespace
}  // namespace tarn::cmd
