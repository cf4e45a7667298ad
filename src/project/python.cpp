// The project's interpreter request, validated before uv sees it.
#include <fmt/format.h>

#include "base/fs.h"
#include "project/project.h"
#include "base/trim.h"

namespace tarn {

Result<std::optional<std::string>> Project::python_request() const {
    if (config.env.python) return config.env.python;
    const auto path = root / ".python-version";
    auto fd = fs::open_regular(path, 0);
    // A missing or unreadable .python-version means no request, not an error.
    if (!fd) return std::optional<std::string>{};
    auto text = fs::read_bounded(std::move(*fd), path);
    if (!text) return std::optional<std::string>{};
    const std::string_view all = *text;
    // Only the first line is used, trimmed: "3.12\n3.11\n" gives "3.12".
    const auto line = trim(all.substr(0, all.find('\n')));
    if (line.empty()) return std::optional<std::string>{};
    // The returned problem text opens the reason shown in the refusal.
    if (auto problem = validate_python_request(line))
        return fail(TarnError::refused(
            fmt::format("{} does not hold a Python version, so nothing was installed", kvo::display_path(path)),
            fmt::format("{} uv would take a path there as an interpreter to run, and code in your project can "
                        "write this file.",
                        *problem),
            "write a version such as 3.12 into .python-version, or delete it"));
    return std::optional<std::string>(std::string(line));
}

}  // namespace tarn
