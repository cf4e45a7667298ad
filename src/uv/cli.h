// uv as an outside tool: the command lines tarn passes to it and what tarn
// reads back from it. Everything else uv prints belongs to uv.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::uv {

// A command line with the uv path as its first word.
using Line = std::vector<std::string>;

enum class Edit { Add, Remove };

Line version_line(const std::filesystem::path& uv);
Line lock_line(const std::filesystem::path& uv, bool check);
Line edit_line(const std::filesystem::path& uv, Edit edit, bool dev, const std::optional<std::string>& group,
               const std::vector<std::string>& packages);
// `frozen` picks --frozen over --locked; `dependencies_only` adds
// --no-install-project.
Line sync_line(const std::filesystem::path& uv, bool frozen, bool dependencies_only,
               const std::vector<std::string>& extra);
// The environment's bytecode, after steps that ran without it: the lock's
// packages already there (none installed, none removed), every module of the
// environment compiled.
Line bytecode_line(const std::filesystem::path& uv, bool frozen, const std::vector<std::string>& extra);
// Whether `uv sync` installs the project itself: only a package (a
// [build-system], unless [tool.uv] package = false, or package = true) is;
// a text that does not parse counts as one.
bool installs_project(std::string_view pyproject);
Line python_install_line(const std::filesystem::path& uv, const std::optional<std::string>& request);
Line passthrough_line(const std::filesystem::path& uv, const std::vector<std::string>& args);

// Standard-error phrases, matched as plain substrings.
bool reports_missing_interpreter(std::string_view stderr_text);
bool reports_stale_lock(std::string_view stderr_text);
bool reports_refused_project_write(std::string_view stderr_text);
// uv installed, removed or reinstalled a package ("+ ", "- ", "~ " lines).
bool reports_environment_change(std::string_view stderr_text);

// The interpreter version a pyvenv.cfg written by uv records.
std::optional<std::string> pyvenv_version(std::string_view cfg);

}  // namespace tarn::uv
