/*
 * Turns toml++'s parse exception into an error string, adding the line and column unless the
 * reported line is zero.
 */
#include "toml_parse.h"

#include <fmt/format.h>

namespace tarn {

tl::expected<toml::table, std::string> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        if (where.line == 0) return tl::unexpected(std::string(e.description()));
        return tl::unexpected(fmt::format("{} (line {}, column {})", e.description(), where.line, where.column));
    }
}

}  // namespace tarn
