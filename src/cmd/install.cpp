// The install commands: uv under the install boundary, the outcome printed
// as prose on standard error or as one JSON document.
#include "cmd/held.h"
#include "cmd/handlers.h"
#include "install/install.h"
#include "install/init.h"
#include "install/mutate.h"
#include "install/staged.h"
#include "install/sync.h"
#include "uv/uv.h"

namespace tarn::cmd {

namespace {

// Shared by add and remove. The command holds the exclusive install lock, finds uv for the
// project, builds the edit line and hands everything to install::mutate, whose result is returned
// as it is.
template <class Args>
Result<int> edit(const Ctx& ctx, const Args& args, uv::Edit kind) {
    auto held = hold(ctx, HoldFor::Install);
    if (!held) return fail(held.error());
    const auto& project = held->project;
    auto uv = uv::find(project);
    if (!uv) return fail(uv.error());
    // The packages go to uv unchanged; it reports an empty list itself.
    const auto line = uv::edit_line(*uv, kind, args.dev, args.group, args.packages);
    return install::mutate(ctx, project, *uv, line, args.in_place);
}

}  // namespace

Result<int> init(const Ctx& ctx, const InitArgs& args) {
    auto output = install::init_project(ctx, args);
    if (!output) return fail(output.error());
    // The prose renderer also receives the error stream, since init's render_init writes to both.
    auto shown = ctx.emit(*output, [&](const install::InitOutput& o, std::ostream& out) {
        install::render_init(o, out, *ctx.err);
    });
    if (!shown) return fail(shown.error());
    // When init ran a sync, that sync's exit code becomes the process's exit code; otherwise the
    // result is 0.
    return output->sync ? output->sync->exit_code : 0;
}

Result<int> lock(const Ctx& ctx, const LockArgs& args) {
    auto held = hold(ctx, HoldFor::Install);
    if (!held) return fail(held.error());
    auto uv = uv::find(held->project);
    if (!uv) return fail(uv.error());
    // ctx.json is passed so the lock step knows whether the outcome will be one JSON document.
    auto output = install::lock_inner(ctx.json, held->project, *uv, args.check, args.in_place);
    if (!output) return fail(output.error());
    return install::show(ctx, *output);
}

Result<int> sync(const Ctx& ctx, const SyncArgs& args) {
    auto held = hold(ctx, HoldFor::Install);
    if (!held) return fail(held.error());
    auto output = install::sync_inner(ctx.json, held->project, args);
    if (!output) return fail(output.error());
    return install::show(ctx, *output);
}

Result<int> add(const Ctx& ctx, const AddArgs& args) { return edit(ctx, args, uv::Edit::Add); }

Result<int> remove(const Ctx& ctx, const RemoveArgs& args) { return edit(ctx, args, uv::Edit::Remove); }

// Any uv command inside the install boundary; nothing is recorded beyond its receipt.
Result<int> passthrough(const Ctx& ctx, const UvArgs& args) {
    // The exclusive install lock is taken as for add, remove, lock and sync, so uv acts on what
    // the trust check saw.
    auto held = hold(ctx, HoldFor::Install);
    if (!held) return fail(held.error());
    const auto& project = held->project;
    auto uv = uv::find(project);
    if (!uv) return fail(uv.error());
    const auto line = uv::passthrough_line(*uv, args.args);
    auto ran = install::run_install(project, *uv, line, std::nullopt, args.in_place, "running uv");
    if (!ran) return fail(ran.error());
    // finish receives only the command line; the other fields of its options keep their defaults.
    auto output = install::finish(project, ran->plan, ran->execution, {.line = line});
    if (!output) return fail(output.error());
    return install::show(ctx, *output);
}

}  // namespace tarn::cmd
