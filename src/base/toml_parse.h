// TOML parsing as a result: toml++ reports failures by exception, which must
// not cross a module boundary. Every TOML text tarn reads comes from the
// project, so it is checked before toml++ sees it: the library (3.3.0) has
// inputs it cannot survive, and those are refused here instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>
#include <toml++/toml.h>

namespace tarn {

// toml++ skips it at the start of a text and counts positions after it.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The parsed document, or the parser's (or the check's) message with its
// position.
tl::expected<toml::table, std::string> parse_toml(std::string_view text);

// Why toml++ must not be handed `text`, with the position; nothing when it
// may. One pass over the text.
std::optional<std::string> unsafe_for_toml_parser(std::string_view text);

}  // namespace tarn
