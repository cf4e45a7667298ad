// Every fuzz target on each of its seeds and on every input it ever failed
// on, in the ordinary build: a fixed finding stays fixed without clang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "targets.h"

namespace tarn::fuzz {

// Test names show the target's name.
void PrintTo(const NamedTarget& target, std::ostream* out) { *out << target.name; }

}  // namespace tarn::fuzz

namespace {

namespace stdfs = std::filesystem;

const stdfs::path kFuzzDir = TARN_FUZZ_DIR;

// The inputs in `dir`, by name; a dot file only keeps the folder in git.
std::vector<stdfs::path> inputs_in(const stdfs::path& dir) {
    std::vector<stdfs::path> inputs;
    if (!stdfs::is_directory(dir)) return inputs;
    for (const auto& entry : stdfs::directory_iterator(dir))
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.'))
            inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::string bytes_of(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool names_a_target(const stdfs::path& dir) {
    return std::any_of(std::begin(tarn::fuzz::kTargets), std::end(tarn::fuzz::kTargets),
                       [&](const auto& target) { return dir.filename() == target.name; });
}

class FuzzTarget : public ::testing::TestWithParam<tarn::fuzz::NamedTarget> {};

// Each input runs in a child process: a broken promise or a sanitizer report
// ends it, and the failure names the input while the others still run.
TEST_P(FuzzTarget, PassesEverySeedAndRegression) {
    const auto& target = GetParam();
    auto inputs = inputs_in(kFuzzDir / "corpus" / target.name);
    EXPECT_FALSE(inputs.empty()) << "fuzz/corpus/" << target.name << " has no seed";
    const auto regressions = inputs_in(kFuzzDir / "regressions" / target.name);
    inputs.insert(inputs.end(), regressions.begin(), regressions.end());
    for (const auto& input : inputs) {
        const std::string bytes = bytes_of(input);
        EXPECT_EXIT(
            {
                target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << input;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzTarget, ::testing::ValuesIn(tarn::fuzz::kTargets),
                         [](const auto& named) { return std::string(named.param.name); });

// A folder whose name matches no target would hold inputs nothing runs.
TEST(FuzzFolders, EachNamesATarget) {
    for (const char* kind : {"corpus", "regressions"})
        for (const auto& entry : stdfs::directory_iterator(kFuzzDir / kind))
            EXPECT_TRUE(entry.is_directory() && names_a_target(entry.path())) << entry.path();
}

}  // namespace
