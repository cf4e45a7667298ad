/*
 * Applies a dependency change in two runs: staged_operation resolves it in a staging copy, then a
 * frozen sync installs from the new lock, and show prints the merged outcome and returns uv's exit
 * status.
 */
#include "install/mutate.h"

#include "install/staged.h"
#include "install/sync.h"

namespace tarn::install {

Result<int> show(const Ctx& ctx, const InstallOutput& output) {
    auto shown = ctx.emit(output, [&](const InstallOutput& o, std::ostream&) { render_install(o, *ctx.err); });
    if (!shown) return fail(shown.error());
    return output.exit_code;
}

Result<int> mutate(const Ctx& ctx, const Project& project, const std::filesystem::path& uv, const uv::Line& line,
                   bool in_place) {
    auto staged =
        staged_operation(ctx.json, project, uv, {.line = line, .in_place = in_place, .manifest_may_change = true});
    if (!staged) return fail(staged.error());
    // A failed resolution left the project untouched; there is nothing new to install.
    if (staged->exit_code != 0) return show(ctx, *staged);
    auto synced = sync_inner(ctx.json, project, {.frozen = true, .extra = {}});
    if (!synced) return fail(synced.error());
    // The merged output takes the changed packages from the staged run and lists its warnings
    // before the sync's own.
    synced->changed = std::move(staged->changed);
    staged->warnings.insert(staged->warnings.end(), synced->warnings.begin(), synced->warnings.end());
    synced->warnings = std::move(staged->warnings);
    return show(ctx, *synced);
}

}  // namespace tarn::install
