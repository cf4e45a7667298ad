// Installing a managed interpreter when uv finds none. The download runs
// under its own provision-phase policy: it reaches the interpreter builds'
// hosts and writes only the interpreter directory.
#include <iostream>

#include <fmt/format.h>

#include "entry.h"
#include "fs.h"
#include "install.h"
#include "trim.h"

namespace tarn::install {

namespace {

// The first line of .python-version, trimmed; absent when empty or unreadable.
std::optional<std::string> python_version_file(const Project& project) {
    const auto path = project.root / ".python-version";
    auto fd = fs::open_regular(path, 0);
    if (!fd) return std::nullopt;
    auto text = fs::read_bounded(std::move(*fd), path);
    if (!text) return std::nullopt;
    const std::string_view all = *text;
    auto line = trim(all.substr(0, all.find('\n')));
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

}  // namespace

std::optional<std::string> python_request(const Project& project, std::ostream& err) {
    if (project.config.env.python) return project.config.env.python;
    auto request = python_version_file(project);
    if (!request) return std::nullopt;
    if (auto problem = validate_python_request(*request)) {
        err << "warning: " << wrap("ignoring .python-version — " + *problem, 74, 9) << '\n';
        return std::nullopt;
    }
    return request;
}

Result<int> provision(bool json, const Project& project, const std::filesystem::path& uv) {
    const auto request = python_request(project, std::cerr);
    const auto line = uv::python_install_line(uv, request);
    if (!json)
        std::cerr << fmt::format("no suitable Python found — installing {} into {}\n",
                                 request.value_or("the required version"),
                                 kvo::display_path(project.cache_dir / "python"));
    auto planned = plan(project, Phase::Provision, {.uv = uv});
    if (!planned) return fail(planned.error());
    exec::print_notes(planned->notes, std::cerr);
    auto execution = exec::run_captured(project, *planned, line, "installing python");
    if (!execution) return fail(execution.error());
    exec::emit_output(*execution, std::cout, std::cerr);
    return execution->exit_code;
}

}  // namespace tarn::install
