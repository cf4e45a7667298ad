// The life of a tarn process: parse, dispatch one handler, report, exit.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn {

// Re-flows `text` at whitespace so each line stays within `width` bytes;
// continuation lines start with `indent` spaces. Words are never split.
std::string wrap(std::string_view text, size_t width, size_t indent);

// A handler's success status as a process exit status: 0..255 pass, the rest is 1.
int clamp_status(int status);

// Prints `e` once, as prose ("tarn: ...") or as the JSON error object.
void report_error(const TarnError& e, bool json, std::ostream& err);

// The whole program on the words after its name; returns the exit status.
int tarn_main(const std::vector<std::string>& args);

}  // namespace tarn
