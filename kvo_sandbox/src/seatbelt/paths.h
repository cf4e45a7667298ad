// Path comparisons of the Seatbelt tier, made component by component so that
// "/tmp/" and "/tmp" are one path.
#pragma once

#include <filesystem>
#include <optional>

namespace kvo::seatbelt {

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// A HOME-state bind of the real /tmp is a TMPDIR redirect, not a shadow.
bool is_real_tmp(const std::filesystem::path& real);

// The last normal component; nothing for "/", "" or a path ending in "..".
std::optional<std::filesystem::path> final_name(const std::filesystem::path& path);

}  // namespace kvo::seatbelt
