/*
 * Lines up the labelled values at column 13. top_line pads the label to 13 characters, and
 * field_line indents by 2, pads to 10 and adds a space, which also totals 13.
 */
#include "cmd/layout.h"

#include <fmt/format.h>

namespace tarn::cmd {

namespace {

constexpr std::string_view kContinuation = "             ";  // 13 spaces: the value column

}  // namespace

std::string top_line(std::string_view label, std::string_view value) {
    return fmt::format("{:<13}{}\n", label, value);
}

std::string field_line(std::string_view label, std::string_view value) {
    return fmt::format("  {:<10} {}\n", label, value);
}

std::string field_lines(std::string_view label, const std::vector<std::string>& values) {
    if (values.empty()) return {};
    std::string out = field_line(label, values.front());
    // Continuation lines start with kContinuation's 13 spaces, so they sit under the first value.
    // A label longer than its padding is not cut.
    for (auto it = values.begin() + 1; it != values.end(); ++it) out += fmt::format("{}{}\n", kContinuation, *it);
    return out;
}

}  // namespace tarn::cmd
