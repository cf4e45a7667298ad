// Resource values: a decimal number with an optional one-letter unit.
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "support/ascii_text.h"
#include "kvo/policy/resolve.h"
#include "support/metadata_failure.h"

namespace kvo {

namespace {

struct Unit {
    char letter;
    std::uint64_t factor;
};

// The number times the unit chosen by the last character, or nothing when
// the text is malformed or the product does not fit 64 bits.
template <std::size_t N>
std::optional<std::uint64_t> scaled(std::string_view text, const Unit (&units)[N]) {
    std::string_view rest = ascii_text::trim(text);
    std::uint64_t factor = 1;
    for (const Unit& unit : units)
        if (!rest.empty() && rest.back() == unit.letter) {
            factor = unit.factor;
            rest = ascii_text::trim(rest.substr(0, rest.size() - 1));
            break;
        }
    if (rest.starts_with('+')) rest.remove_prefix(1);
    std::uint64_t number = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // from_chars rejects an empty rest, a sign, blanks and out-of-range numbers.
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(number, factor, &product)) return std::nullopt;
    return product;
}

constexpr Unit kMemUnits[] = {{'G', 1073741824}, {'g', 1073741824}, {'M', 1048576},
                              {'m', 1048576},    {'K', 1024},       {'k', 1024}};
constexpr Unit kWallUnits[] = {{'s', 1}, {'m', 60}, {'h', 3600}};

}  // namespace

KvoResult<std::uint64_t> parse_mem(std::string_view text) {
    if (auto bytes = scaled(text, kMemUnits)) return *bytes;
    return metadata_failure(fmt::format("invalid resources.mem '{}' (expected e.g. \"4G\", \"512M\")", text));
}

KvoResult<std::uint64_t> parse_wall(std::string_view text) {
    if (auto secs = scaled(text, kWallUnits)) return *secs;
    return metadata_failure(fmt::format("invalid resources.wall '{}' (expected e.g. \"30m\", \"90s\")", text));
}

}  // namespace kvo
