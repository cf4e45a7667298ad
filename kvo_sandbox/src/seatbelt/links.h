// Private paths on macOS: without bind mounts, each one is a symlink inside
// the workspace pointing at this environment's backing directory.
#pragma once

#include "kvo/error.h"
#include "kvo/seatbelt/profile.h"

namespace kvo::seatbelt {

// Makes every link of the plan point at its backing. What already stands
// there is replaced only when nothing is lost: an empty directory or a stale
// symlink.
KvoResult<void> place_private_links(const SeatbeltPlan& plan);

}  // namespace kvo::seatbelt
