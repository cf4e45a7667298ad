// A project about to get a box, held for it. The box's prefetch starts
// first, so that it overlaps finding the project; then the project is
// locked (see BoxLock) and its policy checked against the trusted baseline.
#pragma once

#include "cmd/ctx.h"
#include "project/box_lock.h"

namespace tarn::cmd {

struct Held {
    Project project;
    BoxLock lock;
};

// Shared for a run or shell; exclusive for an install, from the trust check
// to its end, so that uv reads exactly what the check saw.
enum class HoldFor { Run, Install };

Result<Held> hold(const Ctx& ctx, HoldFor purpose);

}  // namespace tarn::cmd
