// The install commands: uv under the install boundary, the outcome printed
// as prose on standard error or as one JSON document.
#include "cmd/handlers.h"
#include "install.h"
#include "install_staged.h"
#include "uv.h"

namespace tarn::cmd {

Result<int> lock(const Ctx& ctx, const LockArgs& args) {
    auto project = ctx.project();
    if (!project) return fail(project.error());
    auto uv = uv::find(*project);
    if (!uv) return fail(uv.error());
    auto output = install::lock_inner(ctx.json, *project, *uv, args.check, args.in_place);
    if (!output) return fail(output.error());
    auto shown = ctx.emit(*output, [&](const install::InstallOutput& o, std::ostream&) {
        install::render_install(o, *ctx.err);
    });
    if (!shown) return fail(shown.error());
    return output->exit_code;
}

}  // namespace tarn::cmd
