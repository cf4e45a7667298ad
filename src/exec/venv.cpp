// Programs inside the project's managed environment.
#include <fmt/format.h>

#include "exec/exec.h"
#include "kvo/error.h"

namespace tarn::exec {

std::optional<std::string> venv_program(const Project& project, std::string_view name) {
    // A path is the user's choice, never a lookup in the environment.
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    const auto path = project.venv_dir() / "bin" / name;
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
    return kvo::display_path(path);
}

Status require_venv(const Project& project) {
    if (project.venv_exists()) return {};
    return fail(TarnError::refused("this project has no environment yet",
                                   fmt::format("nothing is installed at {}", kvo::display_path(project.venv_dir())),
                                   "run `tarn sync` to create it"));
}

}  // namespace tarn::exec
