// The redaction rules' keyword test for all rules in one pass over a line,
// instead of one substring search per keyword.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kvo/secrets/redaction.h"

namespace kvo {

class KeywordIndex {
public:
    explicit KeywordIndex(const std::vector<CompiledRule>& rules);

    // Bit i is set when rule i has no keywords or one of them occurs in the
    // lower-cased line.
    std::uint64_t candidates(std::string_view lower) const;

private:
    struct Entry {
        std::string_view keyword;
        std::uint64_t rule_bit;
    };

    std::uint64_t always_ = 0;
    // Byte pairs that open some keyword: most positions are rejected here.
    std::bitset<65536> openings_;
    std::array<std::vector<Entry>, 256> by_first_byte_;
};

}  // namespace kvo
