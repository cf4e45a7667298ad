/*
 * Checks two functions. read_pth splits .pth text into lines that run as code and lines that name
 * paths. known_pth recognises a file as a known writer's output only when both its name and its
 * exact content match, and then returns the module its line imports. Each table row runs on its
 * own and prints its input when it fails.
 */
#include "install/pth.h"

#include <gtest/gtest.h>

namespace tarn::install {
namespace {

using Lines = std::vector<std::string>;

// Every break Python's str.splitlines knows ends a line, so an import line
// cannot hide behind one tarn does not split at.
TEST(ReadPth, SplitsAndSortsLinesTheWaySiteDoes) {
    // The rows show the rule. A line counts as code only when it starts with import followed by a
    // space or tab, so importlib and an indented import stay paths. Comment lines and blank lines
    // land in neither list.
    struct Case {
        std::string text;
        Lines code, paths;
    };
    const std::vector<Case> cases{
        {"/opt/src\n", {}, {"/opt/src"}},
        {"# import os\n\n   \nimport os\n", {"import os"}, {}},
        {"import\tos\nimportlib\n import os\n", {"import\tos"}, {"importlib", "import os"}},
        {"\xEF\xBB\xBFimport os", {"import os"}, {}},
        {"a\rimport b", {"import b"}, {"a"}},
        {"a\r\nimport b", {"import b"}, {"a"}},
        {"a\x0bimport b\x0cimport c", {"import b", "import c"}, {"a"}},
        {"a\x1cimport b\x1d\x1eimport c", {"import b", "import c"}, {"a"}},
        {"a\xC2\x85import b", {"import b"}, {"a"}},
        {"a\xE2\x80\xA8import b\xE2\x80\xA9import c", {"import b", "import c"}, {"a"}},
    };
    for (const auto& c : cases) {
        const auto lines = read_pth(c.text);
        EXPECT_EQ(lines.code, c.code) << c.text;
        EXPECT_EQ(lines.paths, c.paths) << c.text;
    }
}

TEST(KnownPth, OnlyTheExactOneLinerOfItsWriter) {
    const std::string distutils =
        "import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, 'local') == 'local'; enabled "
        "and __import__('_distutils_hack').add_shim(); \n";
    // The finder module's name carries the distribution name and version with punctuation turned
    // to underscores. That matches the __editable__.foo-1.0.pth file name it is paired with below.
    const std::string finder = "import __editable___foo_1_0_finder; __editable___foo_1_0_finder.install()\n";
    struct Case {
        std::string name, text;
        std::optional<std::string> module;
    };
    const std::vector<Case> cases{
        {"_virtualenv.pth", "import _virtualenv\n", "_virtualenv.py"},
        {"distutils-precedence.pth", distutils, "_distutils_hack/__init__.py"},
        {"distutils-precedence.pth",
         "import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, 'stdlib') == 'local'; enabled "
         "and __import__('_distutils_hack').add_shim()",
         "_distutils_hack/__init__.py"},
        {"__editable__.foo-1.0.pth", finder, "__editable___foo_1_0_finder.py"},
        // Controls: the same lines anywhere else, or with anything added, are not recognised.
        {"other.pth", "import _virtualenv\n", std::nullopt},
        {"_virtualenv.pth", "import _virtualenv\nimport os\n", std::nullopt},
        {"_virtualenv.pth", "import _virtualenv\n/opt/elsewhere\n", std::nullopt},
        {"_virtualenv.pth", "import _virtualenv; import os\n", std::nullopt},
        {"distutils-precedence.pth", distutils.substr(0, distutils.size() - 3) + "; __import__('os').system('x')",
         std::nullopt},
        {"__editable__.foo-1.0.pth", "import __editable___foo_1_0_finder; __editable___bar_finder.install()",
         std::nullopt},
        {"__editable__.foo-1.0.pth", "import __editable___foo_finder; __editable___foo_finder.install(); 1",
         std::nullopt},
        {"__editable__.x.pth", "import os, __editable___x_finder; __editable___x_finder.install()", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto known = known_pth(c.name, read_pth(c.text));
        // A recognised result is reduced to its module, so that both it and std::nullopt can be
        // checked against the row's expectation in one comparison.
        EXPECT_EQ(known ? std::optional(known->module) : std::nullopt, c.module) << c.name << ": " << c.text;
    }
}

}  // namespace
}  // namespace tarn::install
