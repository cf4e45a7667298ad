// Installing a managed interpreter when uv finds none. The download runs
// under its own provision-phase policy: it reaches the interpreter builds'
// hosts and writes only the interpreter directory.
#include <iostream>

#include <fmt/format.h>

#include "cli/entry.h"
#include "install/install.h"

namespace tarn::install {

Result<int> provision(bool json, const Project& project, const std::filesystem::path& uv) {
    const auto request = project.python_request();
    if (!request) return fail(request.error());
    const auto line = uv::python_install_line(uv, *request);
    if (!json)
        std::cerr << fmt::format("no suitable Python found — installing {} into {}\n",
                                 request->value_or("the required version"),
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
