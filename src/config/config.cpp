#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/util.h"

namespace tarn {

Result<Config> Config::load(const std::filesystem::path& path) {
    // The file is optional: no entry at all means the defaults.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Config{};
    auto fd = fs::open_regular(path, O_NOFOLLOW);
    if (!fd) return fail(fd.error());
    auto text = fs::read_bounded(std::move(*fd), path);
    if (!text) return fail(text.error());
    auto config = parse(*text);
    if (!config) return fail(TarnError::config(path, util::sanitize_multiline(config.error())));
    if (auto valid = config->validate(path); !valid) return fail(valid.error());
    return std::move(*config);
}

// Prose for the terminal: the entries come from the project's file.
std::string NetSpec::describe() const {
    if (const auto* list = hosts())
        return list->empty() ? "deny (empty allowlist)"
                             : util::sanitize(fmt::format("allowlist: {}", fmt::join(*list, ", ")));
    return std::get<NetWord>(value) == NetWord::Host ? "host (UNRESTRICTED)" : "deny (no network)";
}

}  // namespace tarn
