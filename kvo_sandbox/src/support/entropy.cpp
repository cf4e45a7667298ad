/*
 * Counts each of the 256 byte values, then sums -p·log2(p) over the values that occur.
 */
#include "support/entropy.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace kvo {

float shannon_entropy(std::string_view bytes) {
    std::array<std::size_t, 256> counts{};
    for (char c : bytes) ++counts[static_cast<unsigned char>(c)];
    const auto n = static_cast<float>(bytes.size());
    float entropy = 0.0F;
    for (std::size_t count : counts) {
        // Zero counts are skipped, so log2(0) never occurs, and for empty input neither does a
        // division by n=0.
        if (count == 0) continue;
        const float p = static_cast<float>(count) / n;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

}  // namespace kvo
