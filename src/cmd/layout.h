// The labelled lines of the inspection commands' prose: every value starts
// in the same column, so a reader's eye runs straight down them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::cmd {

// "{label padded to 13}{value}\n".
std::string top_line(std::string_view label, std::string_view value);
// "  {label padded to 10} {value}\n".
std::string field_line(std::string_view label, std::string_view value);
// The first value on a field line, each further one on its own line under
// it; nothing when there are no values.
std::string field_lines(std::string_view label, const std::vector<std::string>& values);

}  // namespace tarn::cmd
