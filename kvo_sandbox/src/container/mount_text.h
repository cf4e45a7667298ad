// Podman's --mount syntax separates its fields with ',': a path holding one
// could add fields of its own (another target, "rw").
#pragma once

#include <filesystem>
#include <string>

namespace kvo::container {

inline bool has_comma(const std::filesystem::path& path) { return path.string().find(',') != std::string::npos; }

}  // namespace kvo::container
