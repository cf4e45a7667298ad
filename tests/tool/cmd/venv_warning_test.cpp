// The .venv link as a box attacks it: code in a run re-points .venv at code
// of its own, which an editor or `activate` would then run unconfined. Every
// command that opens the project names the new target until it is relinked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "managed_project.h"
#include "tarn_binary.h"

namespace tarn {
namespace {

namespace stdfs = std::filesystem;
using test::run_tarn;

// Warnings are wrapped; the continuation indent is dropped for matching.
std::string unwrapped(std::string text) {
    const std::string indent = "\n         ";
    for (auto at = text.find(indent); at != std::string::npos; at = text.find(indent, at))
        text.replace(at, indent.size(), " ");
    return text;
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(VenvWarning, ARepointedVenvIsNamedByEveryCommandUntilRelinked) {
    test::ManagedProject managed;
    const auto project = managed.open();
    ASSERT_TRUE(project.ensure_venv_link());
    const auto link = managed.root() / ".venv";
    const auto evil = managed.root() / "evil";
    const auto warning = "warning: " + link.string() + " now links to " + evil.string() +
                         ", not to tarn's environment (" + project.venv_dir().string() + ").";
    const auto fix = "Run `tarn init --no-sync` to link .venv back to tarn's environment.";
    const std::vector<std::string> commands{"status", "--json status", "report", "trust", "doctor", "gc --cache",
                                            "run true"};

    for (const auto& command : commands) {
        auto o = run_tarn(command, managed.root());
        EXPECT_EQ(count(o.err, "warning: " + link.string()), 0u) << command << ": " << o.err;
    }

    auto attack = run_tarn("run sh -c 'mkdir -p evil/bin && ln -sfn \"$PWD/evil\" .venv'", managed.root());
    ASSERT_EQ(attack.status, 0) << attack.err;
    ASSERT_EQ(stdfs::read_symlink(link), evil);

    for (const auto& command : commands) {
        auto o = run_tarn(command, managed.root());
        const auto err = unwrapped(o.err);
        EXPECT_EQ(count(err, warning), 1u) << command << ": " << o.err;
        EXPECT_EQ(count(err, fix), 1u) << command << ": " << o.err;
        if (command.starts_with("--json")) {
            EXPECT_TRUE(nlohmann::json::accept(o.out)) << "standard output stays one document: " << o.out;
        }
    }

    auto relinked = run_tarn("init --no-sync", managed.root());
    ASSERT_EQ(relinked.status, 0) << relinked.err;
    EXPECT_EQ(stdfs::read_symlink(link), project.venv_dir());
    EXPECT_EQ(count(run_tarn("status", managed.root()).err, "warning: " + link.string()), 0u);
}

// tarn's own target, however it is spelled, is tarn's link.
TEST(VenvWarning, TargetsAreComparedByComponent) {
    test::ManagedProject managed;
    const auto project = managed.open();
    const auto venv = project.venv_dir().string();
    const auto link = managed.root() / ".venv";
    for (const auto& [target, ours] : std::vector<std::pair<std::string, bool>>{
             {venv, true}, {venv + "/", true}, {venv + "/.", true}, {venv + "-other", false}}) {
        stdfs::remove(link);
        stdfs::create_directory_symlink(target, link);
        const auto status = project.venv_link_status();
        EXPECT_EQ(status.is<VenvLink::Ours>(), ours) << target;
        EXPECT_EQ(status.relinked_warning(link, project.venv_dir()).has_value(), !ours) << target;
        const auto shown = run_tarn("status", managed.root());
        EXPECT_EQ(shown.out.find("links elsewhere") == std::string::npos, ours) << target << ": " << shown.out;
    }
}

}  // namespace
}  // namespace tarn
