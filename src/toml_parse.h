// TOML parsing as a result: toml++ reports failures by exception, which must
// not cross a module boundary.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <toml++/toml.h>

namespace tarn {

// The parsed document, or the parser's message with its position.
tl::expected<toml::table, std::string> parse_toml(std::string_view text);

}  // namespace tarn
