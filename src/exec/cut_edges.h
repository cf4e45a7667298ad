// Output cut out of a longer stream can begin with the end of a brokered
// secret or end with its beginning. The receipt's scrub replaces whole
// values only and cannot recognise such a piece, so the cut edge drops it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarn::exec {

// `text` without the longest start that is the end of one of `values`:
// for text that follows a cut.
std::string_view drop_fragment_after_cut(std::string_view text, const std::vector<std::string>& values);

// `text` without the longest end that is the start of one of `values`:
// for text that precedes a cut.
std::string_view drop_fragment_before_cut(std::string_view text, const std::vector<std::string>& values);

}  // namespace tarn::exec
