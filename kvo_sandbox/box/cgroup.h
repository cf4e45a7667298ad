// Joining the box's cgroups, which the tool made and set.
#pragma once

#include <sys/types.h>

#include "failure.h"
#include "linux/box_instructions.h"

namespace kvo::box {

// Moving a process between cgroups waits for an RCU grace period (about
// 10 ms here), so a helper forked first moves the keeper into each cgroup
// while the keeper builds the box. The keeper waits for it before the box's
// init starts: every process of the box then counts against the ceilings.
class CgroupJoin {
public:
    static tl::expected<CgroupJoin, BoxFailure> start(const BoxInstructions& box);
    CgroupJoin(CgroupJoin&& other) noexcept;
    CgroupJoin(const CgroupJoin&) = delete;
    CgroupJoin& operator=(const CgroupJoin&) = delete;
    CgroupJoin& operator=(CgroupJoin&&) = delete;
    ~CgroupJoin();

    // The helper's result: on success the keeper is in every cgroup.
    Step finish();

private:
    explicit CgroupJoin(pid_t helper) : helper_(helper) {}
    pid_t helper_ = -1;  // none when there is nothing to join
};

}  // namespace kvo::box
