// Developer tools the box may read: compilers and SDKs live outside the
// system read grants, wherever xcode-select points.
#include <algorithm>
#include <system_error>

#include "support/ascii_text.h"
#include "kvo/seatbelt/profile.h"

namespace kvo::seatbelt {

namespace fs = std::filesystem;

namespace {

// A location inside an application bundle is granted as the whole bundle:
// tools inside it load frameworks from its other folders.
fs::path enclosing_bundle(const fs::path& location) {
    fs::path prefix;
    for (const auto& component : location) {
        prefix /= component;
        if (ascii_text::lower(prefix.extension().native()) == ".app") return prefix;
    }
    return location;
}

std::vector<fs::path> developer_locations() {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path selected = fs::read_symlink("/var/db/xcode_select_link", ec);
    if (!ec) out.push_back(selected);
    out.emplace_back("/Applications/Xcode.app/Contents/Developer");
    out.emplace_back("/Library/Developer/CommandLineTools");
    return out;
}

}  // namespace

std::vector<std::string> macos_developer_reads() {
    std::vector<std::string> out;
    for (const auto& location : developer_locations()) {
        const fs::path chosen = enclosing_bundle(location);
        std::error_code ec;
        if (!fs::is_directory(chosen, ec)) continue;
        std::string text = display_path(chosen);
        if (std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
    }
    return out;
}

}  // namespace kvo::seatbelt
