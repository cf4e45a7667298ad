// Redaction throughput on a typical 1 MiB build log, and on the same bytes as
// one line without a line feed (which would show quadratic behaviour).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kvo/secrets/redaction.h"

namespace {

constexpr std::size_t kSize = 1024 * 1024;
constexpr int kRounds = 7;
constexpr std::size_t kMiB = 1 << 20;

// Lines of the kinds a build prints; the secrets are fake and patterned.
constexpr std::array<std::string_view, 15> kLines{
    "[ 42%] Building CXX object src/CMakeFiles/core.dir/parser/expression_tree.cpp.o",
    "/home/dev/project/src/parser/expression_tree.cpp:118:23: warning: unused variable 'n' "
    "[-Wunused-variable]",
    "  118 |     const std::size_t n = nodes.size();",
    "Resolved 87 packages in 1.21s",
    "Downloading numpy (15.2MiB)",
    "   \u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501"
    "\u2501\u2501\u2501\u2501 64.9/64.9 kB 2.1 MB/s eta 0:00:00",
    "Collecting requests>=2.31 (from -r requirements.txt (line 4))",
    "  Downloading https://files.example.invalid/packages/requests-2.32.3-py3-none-any.whl "
    "(64 kB)",
    " + urllib3==2.2.2",
    "Successfully installed certifi-2024.7.4 charset-normalizer-3.3.2 idna-3.7 requests-2.32.3",
    "tests/test_api.py::test_token_refresh PASSED                                    [ 37%]",
    "tests/test_db.py::test_connect FAILED                                           [ 38%]",
    "E       AssertionError: assert response.status_code == 200",
    "==================== 412 passed, 3 skipped, 1 failed in 18.42s ====================",
    "Traceback (most recent call last):",
};

constexpr std::array<std::string_view, 3> kSecrets{
    "DATABASE_URL=postgres://app:abcdefgh@db.example.invalid:5432/app",
    "Authorization: Bearer abcdefghijklmnopqrstuvwxyz",
    "export API_KEY=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
};

// About 1 MiB of log lines joined by sep, with a secret every 500 lines.
std::string build_log(std::string_view sep) {
    std::string log;
    log.reserve(kSize + 256);
    for (std::size_t i = 0; log.size() < kSize; ++i) {
        log += i % 500 == 499 ? kSecrets[(i / 500) % kSecrets.size()]
                              : kLines[(i * 7) % kLines.size()];
        log += sep;
    }
    log.resize(kSize);
    return log;
}

// Best of several rounds, in MB/s (10^6 bytes per second).
double throughput(const std::string& text) {
    double best = 0.0;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        kvo::redact_text(text);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::max(best, static_cast<double>(text.size()) / took.count() / 1e6);
    }
    return best;
}

std::size_t markers(std::string_view text) {
    constexpr std::string_view marker = "\u2039redacted\u203A";
    std::size_t count = 0;
    for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1))
        ++count;
    return count;
}

void report(std::string_view name, const std::string& text) {
    fmt::print("redact_text, {:<24} {:8.1f} MB/s  ({} secrets redacted)\n", name,
               throughput(text), markers(kvo::redact_text(text)));
}

}  // namespace

int main() {
    kvo::compiled_rules();  // compile outside the timed region
    const std::string log = build_log("\n");
    const std::string line = build_log(" ");
    report("1 MiB mixed log:", log);
    report("1 MiB single line:", line);
    // Lines built to make a backtracking engine retry from every position.
    std::string assignments, openai;
    while (assignments.size() < kMiB) assignments += "token=";
    while (openai.size() < kMiB) openai += "aa-sk-";
    report("1 MiB hostile token=:", assignments + ",");
    report("1 MiB hostile sk-:", openai + ",T3BlbkFJ");
    return 0;
}
