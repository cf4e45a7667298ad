// The tarn binary as a user meets it: statuses and which stream says what.
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarn_binary.h"

namespace tarn {
namespace {

// Every run defaults to the root directory, where the status test below finds no project.
test::Outcome tarn(const std::string& args, const std::filesystem::path& cwd = "/") {
    return test::run_tarn(args, cwd);
}

TEST(Main, StatusesAndStreams) {
    auto alone = tarn("");
    EXPECT_EQ(alone.status, 2);
    EXPECT_TRUE(alone.out.empty());
    EXPECT_NE(alone.err.find("Usage"), std::string::npos);

    auto version = tarn("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "0.1.0\n");

    for (auto args : {"help", "help run", "report --limit x", "run"}) {
        auto o = tarn(args);
        EXPECT_EQ(o.status, 2) << args;
        EXPECT_TRUE(o.out.empty()) << args;
        EXPECT_FALSE(o.err.empty()) << args;
    }
    auto help = tarn("run --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("COMMAND"), std::string::npos);
}

TEST(Main, HandlerErrorsPrintOnceInProseOrJson) {
    auto prose = tarn("status");
    // status needs a project and finds none, so it fails with 2 and prints only a prose error on
    // standard error.
    EXPECT_EQ(prose.status, 2);
    EXPECT_TRUE(prose.out.empty());
    // rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(prose.err.rfind("tarn: ", 0), 0u);

    auto json = tarn("status --json");
    EXPECT_EQ(json.status, 2);
    EXPECT_TRUE(json.out.empty());
    // With --json the same failure is one JSON object that parses whole from standard error, with
    // both error and fix keys.
    auto doc = nlohmann::json::parse(json.err);
    EXPECT_TRUE(doc.contains("error"));
    EXPECT_TRUE(doc.contains("fix"));
}

}  // namespace
}  // namespace tarn
