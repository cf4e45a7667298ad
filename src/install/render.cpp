/*
 * Writes an install result to the error stream: each warning, any changed manifest files, each
 * startup-hook change, then a timing summary that appears only when the exit code is zero.
 */
#include <ostream>

#include <fmt/format.h>

#include "cli/entry.h"
#include "install/install.h"

namespace tarn::install {

void render_install(const InstallOutput& output, std::ostream& err) {
    for (const auto& warning : output.warnings) err << "warning: " << wrap(warning, 74, 9) << '\n';
    if (!output.changed.empty()) err << fmt::format("updated {}\n", fmt::join(output.changed, ", "));
    for (const auto& change : output.startup_hooks) err << wrap(describe(change), 74, 2) << '\n';
    // A failed run stops here, before the summary.
    if (output.exit_code != 0) return;
    // An empty command line leaves the verb blank.
    const std::string verb = output.command.empty() ? "" : output.command.front();
    err << fmt::format("ok  uv {}  ({} tier, {:.1f}s)\n", verb, output.tier,
                       static_cast<double>(output.wall_ms) / 1000.0);
}

}  // namespace tarn::install
