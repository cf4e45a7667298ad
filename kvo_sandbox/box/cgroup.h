// Joining the box's cgroups, which the tool made and set.
#pragma once

#include <sys/types.h>

#include "failure.h"
#include "kvo/unique_fd.h"
#include "linux/box_instructions.h"

namespace kvo::box {

// Moving a process between cgroups waits for an RCU grace period (10 to 20
// ms on a cgroup v1 host), so a helper forked first moves the keeper into
// each v1 cgroup while the keeper builds the box. The keeper waits for it
// before the box's init starts: every process of the box then counts
// against the ceilings.
class CgroupJoin {
public:
    static tl::expected<CgroupJoin, BoxFailure> start(const BoxInstructions& box);
    CgroupJoin(CgroupJoin&& other) noexcept;
    CgroupJoin(const CgroupJoin&) = delete;
    CgroupJoin& operator=(const CgroupJoin&) = delete;
    CgroupJoin& operator=(CgroupJoin&&) = delete;
    ~CgroupJoin();

    // The helper's result: on success the keeper is in every v1 cgroup.
    Step finish();

private:
    explicit CgroupJoin(pid_t helper) : helper_(helper) {}
    pid_t helper_ = -1;  // none when there is nothing to join
};

// The box's cgroup v2 cgroup, opened before the box's view of the file
// system hides /sys; nothing when it has none.
tl::expected<UniqueFd, BoxFailure> open_init_cgroup(const BoxInstructions& box);

// Starts the box's init: forked, or, with a v2 cgroup open, cloned straight
// into it, which needs no move and so no grace period. Returns 0 in the
// child, as fork does.
tl::expected<pid_t, BoxFailure> start_init(const UniqueFd& init_cgroup, const BoxInstructions& box);

}  // namespace kvo::box
