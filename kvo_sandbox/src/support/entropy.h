// Shannon entropy of a byte string, used to tell generated credentials from
// placeholders such as "xxxx".
#pragma once

#include <string_view>

namespace kvo {

// Bits per byte over the 256 byte values, in single precision; 0 for an empty
// string.
float shannon_entropy(std::string_view bytes);

}  // namespace kvo
