/*
 * Tests how startup-hook lists are compared between installs. hook_changes sorts hooks into new,
 * changed and gone. apply_changes folds those changes into the recorded list, and describe renders
 * a change or a hook as one line. JSON conversion, record_hooks and recorded_hooks keep the list
 * in startup-hooks.json between runs. The pth helper builds Pth hooks that share one owner, so
 * each case differs only in path, digest and benign note.
 */
#include "project/startup_hooks.h"

#include <gtest/gtest.h>

#include "tarn_binary.h"
#include "tmpdir.h"

namespace tarn {
namespace {

using Kind = StartupHook::Kind;
using Change = HookChange::Change;

// Every hook built here has owner "foo 1.2.3", which is why each described line below carries
// "(from foo 1.2.3)".
StartupHook pth(std::string path, std::string digest, std::optional<std::string> benign = std::nullopt) {
    return {.kind = Kind::Pth, .path = std::move(path), .owner = "foo 1.2.3", .digest = std::move(digest),
            .benign = std::move(benign)};
}

TEST(HookChanges, NewChangedAndGoneInPathOrder) {
    const std::vector<StartupHook> before{pth("site-packages/a.pth", "1"), pth("site-packages/b.pth", "2"),
                                          pth("site-packages/c.pth", "3")};
    auto after = before;
    after[0].digest = "changed";
    after[1].shadows = "/usr/bin/b";  // the host's PATH is not the environment's doing
    after.erase(after.begin() + 2);
    after.push_back(pth("site-packages/0.pth", "4"));
    const auto changes = hook_changes(before, after);
    // The expected order follows path, not the order of after: 0.pth (new) comes before a.pth
    // (changed), which comes before c.pth (gone). b.pth differs only in shadows and so yields no
    // entry at all.
    EXPECT_EQ(changes, (std::vector<HookChange>{{Change::New, after[2]},
                                                {Change::Changed, after[0]},
                                                {Change::Gone, before[2]}}));
    EXPECT_TRUE(hook_changes(after, after).empty());
    // What is recorded after an install is what the next one compares with.
    EXPECT_EQ(hook_changes(apply_changes(before, changes), after).size(), 0u);

    // A directory that was not looked at whole hides nothing as gone.
    after.push_back({.kind = Kind::Unexamined, .path = "site-packages"});
    // With an Unexamined entry for site-packages in the list, c.pth's absence is not reported as
    // Gone.
    for (const auto& change : hook_changes(before, after)) EXPECT_NE(change.change, Change::Gone);
}

TEST(HookChanges, OneLineEach) {
    const auto hook = pth("site-packages/foo.pth", "1");
    EXPECT_EQ(describe(HookChange{Change::New, hook}),
              "new startup hook: site-packages/foo.pth (from foo 1.2.3) runs code at every Python start");
    // A benign note replaces the "runs code at every Python start" tail with "is benign: "
    // followed by the note.
    EXPECT_EQ(describe(HookChange{Change::Changed, pth("site-packages/p.pth", "1", "it only adds directories")}),
              "changed startup hook: site-packages/p.pth (from foo 1.2.3) is benign: it only adds directories");
    EXPECT_EQ(describe(HookChange{Change::Gone, hook}), "startup hook gone: site-packages/foo.pth (from foo 1.2.3)");
    // A hook with no owner is described as coming from no installed package.
    EXPECT_EQ(describe(StartupHook{.kind = Kind::Customize, .path = "site-packages/sitecustomize.py"}),
              "site-packages/sitecustomize.py (from no installed package) runs code at every Python start");
    EXPECT_EQ(describe(StartupHook{.kind = Kind::Unexamined, .path = "bin"}),
              "bin holds more than tarn examines; hooks beyond that were not looked for");
}

TEST(HookChanges, JsonRoundTripAndTheRecordKeptBetweenInstalls) {
    const HookChange change{Change::Gone,
                            {.kind = Kind::Script, .path = "bin/ls", .digest = "d", .shadows = "/bin/ls"}};
    // ordered_json keeps the member order change, kind, path, owner, digest, shadows. The missing
    // owner is written as null, while benign does not appear at all.
    const nlohmann::ordered_json j = change;
    EXPECT_EQ(j.dump(), R"({"change":"gone","kind":"script","path":"bin/ls","owner":null,"digest":"d",)"
                        R"("shadows":"/bin/ls"})");
    EXPECT_EQ(change_from_json(j), change);
    // An unknown change name such as "moved" yields nullopt rather than a partial change.
    EXPECT_EQ(change_from_json(nlohmann::ordered_json::parse(R"({"change":"moved","kind":"pth","path":"x"})")),
              std::nullopt);

    test::TmpDir dir{"/var/tmp"};
    // Before any record file exists, the recorded list is empty.
    EXPECT_TRUE(recorded_hooks(dir.path()).empty());
    const std::vector<StartupHook> hooks{pth("site-packages/a.pth", "1", "benign"), change.hook};
    ASSERT_TRUE(record_hooks(dir.path(), hooks));
    EXPECT_EQ(recorded_hooks(dir.path()), hooks);
    // A record whose path is a number rather than a string reads back as an empty list, not as
    // part of a list.
    test::write_file(dir.path() / "startup-hooks.json", R"({"hooks":[{"kind":"pth","path":1}]})");
    EXPECT_TRUE(recorded_hooks(dir.path()).empty());
}

}  // namespace
}  // namespace tarn
