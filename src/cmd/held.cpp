/*
 * Acquires a project for a box: starts the prefetch, loads the project, takes an exclusive lock
 * for installs or a shared one for runs, then checks trust under that lock.
 */
#include "cmd/held.h"

#include "kvo/driver/run_driver.h"

namespace tarn::cmd {

Result<Held> hold(const Ctx& ctx, HoldFor purpose) {
    kvo::prefetch_box_launch();
    auto project = ctx.project_unchecked();
    if (!project) return fail(project.error());
    auto lock = purpose == HoldFor::Install ? BoxLock::exclusive(*project) : BoxLock::shared(*project);
    if (!lock) return fail(lock.error());
    if (auto guarded = ctx.guard_trust_snapshot(*project); !guarded) return fail(guarded.error());
    return Held{std::move(*project), std::move(*lock)};
}

}  // namespace tarn::cmd
