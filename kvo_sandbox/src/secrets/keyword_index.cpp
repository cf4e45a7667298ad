#include "secrets/keyword_index.h"

namespace kvo {
namespace {

std::size_t pair_of(unsigned char first, unsigned char second) {
    return static_cast<std::size_t>(first) << 8 | second;
}

}  // namespace

KeywordIndex::KeywordIndex(const std::vector<CompiledRule>& rules) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (rules[i].rule.keywords.empty()) always_ |= bit;
        for (std::string_view keyword : rules[i].rule.keywords) {
            const auto first = static_cast<unsigned char>(keyword[0]);
            openings_.set(pair_of(first, static_cast<unsigned char>(keyword[1])));
            by_first_byte_[first].push_back({keyword, bit});
        }
    }
}

std::uint64_t KeywordIndex::candidates(std::string_view lower) const {
    std::uint64_t found = always_;
    for (std::size_t i = 0; i + 1 < lower.size(); ++i) {
        const auto first = static_cast<unsigned char>(lower[i]);
        if (!openings_[pair_of(first, static_cast<unsigned char>(lower[i + 1]))]) continue;
        for (const Entry& entry : by_first_byte_[first])
            if (lower.substr(i).starts_with(entry.keyword)) found |= entry.rule_bit;
    }
    return found;
}

}  // namespace kvo
