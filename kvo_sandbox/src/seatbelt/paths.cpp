// Component-wise path comparisons of the Seatbelt tier.
#include "seatbelt/paths.h"

#include <vector>

namespace kvo::seatbelt {

namespace fs = std::filesystem;

namespace {

// Empty elements (a trailing "/") and "." say nothing about the path.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& element : path)
        if (!element.empty() && element != ".") out.push_back(element);
    return out;
}

}  // namespace

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool is_real_tmp(const fs::path& real) { return same_components(real, "/tmp"); }

std::optional<fs::path> final_name(const fs::path& path) {
    const auto parts = components(path);
    if (parts.empty() || parts.back() == ".." || parts.back() == path.root_directory()) return std::nullopt;
    return parts.back();
}

}  // namespace kvo::seatbelt
