// Resource values from a cloned repository's tarn.toml: a number with an
// optional unit, which becomes a ceiling the kernel enforces.
#include <string>

#include "kvo/policy/resolve.h"
#include "targets.h"

namespace tarn::fuzz {

namespace {

using Parse = kvo::KvoResult<std::uint64_t> (*)(std::string_view);

// A value that parses is that many base units: its plain number says the same.
void check(Parse parse, std::string_view text) {
    const auto value = parse(text);
    if (!value) return;
    const auto plain = parse(std::to_string(*value));
    require(plain && *plain == *value, "a resource value equals its plain number");
}

}  // namespace

int resources(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check(kvo::parse_mem, text);
    check(kvo::parse_wall, text);
    return 0;
}

}  // namespace tarn::fuzz
