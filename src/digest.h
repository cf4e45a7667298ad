// SHA-256 of bytes in memory, as lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace tarn {

std::string sha256_hex(std::string_view bytes);

}  // namespace tarn
