// Reading the host environment as text.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "kvo/error.h"

namespace kvo::host_env {

// The variable's value when it is set and valid UTF-8; a value that is not
// text is treated as unset rather than passed on mangled.
inline std::optional<std::string> text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    if (lossy_utf8(value) != value) return std::nullopt;
    return value;
}

}  // namespace kvo::host_env
