// Finding the runtime: its version text, the 0.6 minimum, and the refusal
// that says why there is no runtime.
#include "kvo/microvm/runtime.h"

#include <gtest/gtest.h>

#include "microvm/standin_msb.h"

namespace kvo::microvm {
namespace {

TEST(MicrovmVersion, FirstWordWithTwoNumericParts) {
    struct Case {
        std::string text;
        std::optional<Version> version;
    };
    // The version is the first word of the form number.number, with further parts ignored; v0.6,
    // 0.7-rc, a negative part, a one-part word and a part too large to hold do not count, while
    // +0.7.2 counts as 0.7.
    for (const auto& c : std::vector<Case>{{"msb 0.6.1\n", Version{0, 6}},
                                          {"1.0.0", Version{1, 0}},
                                          {"msb v0.6 +0.7-rc", std::nullopt},
                                          {"msb v0.6 +0.7.2 (abc)", Version{0, 7}},
                                          {"  12.34", Version{12, 34}},
                                          {"msb 0.-6 x.6 6", std::nullopt},
                                          {"99999999999.1", std::nullopt},
                                          {"", std::nullopt}})
        EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

TEST(MicrovmProbe, RuntimeFromTheVersionItReports) {
    test::StandinMsb msb;
    struct Case {
        std::optional<std::string> version_text;
        std::optional<Version> runtime;
        std::string detail;
    };
    const std::string not_on_path =
        "microsandbox's `msb` is not on PATH — install it from https://get.microsandbox.dev";
    // Only 0.6 and later give a runtime, and for those the detail is the generic one; text without
    // a version, "fail" included, is reported like a missing binary.
    for (const auto& c : std::vector<Case>{
             {"msb 0.5.9", std::nullopt,
              "msb 0.5 is older than the 0.6 this adapter targets — run `msb self update`"},
             {"msb 0.6.0", Version{0, 6}, "the microVM runtime is unavailable"},
             {"msb 1.0.0", Version{1, 0}, "the microVM runtime is unavailable"},
             {"no version here", std::nullopt, not_on_path},
             {"fail", std::nullopt, not_on_path}}) {
        const test::ScopedEnv version("MSB_STANDIN_VERSION", c.version_text);
        const auto runtime = probe();
        EXPECT_EQ(runtime ? std::optional<Version>(runtime->version) : std::nullopt, c.runtime) << *c.version_text;
        EXPECT_EQ(unavailable_detail(), c.detail) << *c.version_text;
    }
}

TEST(MicrovmProbe, NoRuntimeOnPathIsRefusedNamingWhy) {
    test::StandinMsb msb;
    ASSERT_TRUE(runtime_or_refuse()) << "control: the stand-in on PATH is a runtime";
    const test::ScopedEnv path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(test::metadata_of(runtime_or_refuse()),
              "isolation claim 'microvm' cannot be satisfied on this host — refusing (kvo never silently "
              "downgrades):\n  - microsandbox's `msb` is not on PATH — install it from https://get.microsandbox.dev\n"
              "Re-request a weaker claim (--isolation container|supervised|process), or run on a host with "
              "virtualization enabled.");
}

}  // namespace
}  // namespace kvo::microvm
