/*
 * Checks the install helpers that turn a dist-info directory name into a "name version" label,
 * take the name back out of a label, split the paths out of a RECORD text and pick script names
 * out of an entry-points text.
 */
#include "install/dist_info.h"

#include <gtest/gtest.h>

namespace tarn::install {
namespace {

TEST(DistInfo, LabelFromTheDirectoryName) {
    // Only a "name-version" stem ending in .dist-info yields a label; a missing dash, an empty
    // name, an empty version or another suffix gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"foo-1.2.3.dist-info", "foo 1.2.3"},
        {"my_pkg-0.1.0.post1.dist-info", "my_pkg 0.1.0.post1"},
        {"foo.dist-info", std::nullopt},
        {"-1.0.dist-info", std::nullopt},
        {"foo-.dist-info", std::nullopt},
        {"foo-1.0.egg-info", std::nullopt},
    };
    for (const auto& [name, label] : cases) EXPECT_EQ(dist_label(name), label) << name;
    EXPECT_EQ(dist_name("setuptools 69.0"), "setuptools");
}

TEST(DistInfo, RecordPathsAndScriptNames) {
    // A quoted field may hold a comma and a doubled quote, which comes back as one quote; CRLF and
    // blank lines are tolerated, and a path climbing with ../ is still listed as written.
    EXPECT_EQ(record_paths("foo.pth,sha256=abc,12\r\n\"we,ird\"\"s.py\",,\n../../../bin/ls,,\n\nfoo/__init__.py,,"),
              (std::vector<std::string>{"foo.pth", "we,ird\"s.py", "../../../bin/ls", "foo/__init__.py"}));
    // Only entries under [console_scripts] and [gui_scripts] count, with comments skipped and
    // spaces trimmed, so the plugin entry is left out.
    EXPECT_EQ(script_names("[console_scripts]\nls = foo:main\n# note\nfoo-cli=foo.cli:run\n"
                           "[foo.plugins]\nnot-a-script = foo:x\n[gui_scripts]\n  foo-gui = foo:gui  \n"),
              (std::vector<std::string>{"ls", "foo-cli", "foo-gui"}));
}

}  // namespace
}  // namespace tarn::install
