// An agent runtime's managed settings reach the VM as a read-only file,
// written into the caller's private scratch directory (rewritten on every
// run) and mounted only when the mount syntax can carry its path.
#include <fcntl.h>

#include <system_error>

#include "kvo/microvm/launch.h"
#include "kvo/unique_fd.h"
#include "support/write_all.h"

namespace kvo::microvm {

namespace fs = std::filesystem;

std::optional<fs::path> prepare_managed_settings(const fs::path& tier_dir, std::string_view document) {
    if (tier_dir.empty() || !tier_dir.is_absolute()) return std::nullopt;
    const auto dir = tier_dir / "managed";
    const auto file = dir / "managed-settings.json";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::nullopt;
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !write_all(fd.get(), document) || !check_spec_path(file, "managed settings")) return std::nullopt;
    return file;
}

}  // namespace kvo::microvm
