#include "exec/cut_edges.h"

#include <algorithm>

namespace tarn::exec {

namespace {

// The length of the longest proper piece of any value that `at_edge` finds
// at the text's edge. Only proper pieces: a whole value is the scrub's to
// replace. A short piece may match ordinary text by chance; dropping it
// costs a few bytes next to a cut that already lost many.
template <class AtEdge>
std::size_t longest_piece(std::size_t text_size, const std::vector<std::string>& values, AtEdge at_edge) {
    std::size_t longest = 0;
    for (std::string_view value : values) {
        if (value.empty()) continue;
        for (std::size_t k = std::min(value.size() - 1, text_size); k > longest; --k)
            if (at_edge(value, k)) {
                longest = k;
                break;
            }
    }
    return longest;
}

}  // namespace

std::string_view drop_fragment_after_cut(std::string_view text, const std::vector<std::string>& values) {
    return text.substr(longest_piece(text.size(), values, [&](std::string_view value, std::size_t k) {
        return text.starts_with(value.substr(value.size() - k));
    }));
}

std::string_view drop_fragment_before_cut(std::string_view text, const std::vector<std::string>& values) {
    return text.substr(0, text.size() - longest_piece(text.size(), values, [&](std::string_view value, std::size_t k) {
                              return text.ends_with(value.substr(0, k));
                          }));
}

}  // namespace tarn::exec
