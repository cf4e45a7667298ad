// Cgroups that hold a Linux box to its memory and process ceilings, every
// process in the box counted together. Only the tool makes, reads and
// removes them; kvo-box joins one before anything of the box runs. The box
// itself never reaches the cgroup files: Landlock grants nothing under
// /sys, a write grant covering them is refused, and seccomp refuses mount.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/error.h"
#include "kvo/policy/sandbox_policy.h"

namespace kvo::cgroup {

// A directory of one cgroup hierarchy that box cgroups are made in, and the
// controllers a box gets from it.
struct Place {
    std::filesystem::path parent;
    bool unified = false;  // cgroup v2; v1 otherwise
    bool memory = false;
    bool pids = false;
};

// Where this host can hold a box to its ceilings, and in words which
// ceilings hold and why the others do not.
struct HostSupport {
    std::vector<Place> places;
    BoxLimits limits;
};

// Found once per process from /proc/self/mountinfo and /proc/self/cgroup.
const HostSupport& host_support();
// The same from those two texts.
HostSupport support_from(std::string_view mountinfo, std::string_view own_cgroups);

// Box cgroups are named "kvo-box-{pid of the tool}-{serial}".
inline constexpr std::string_view kBoxPrefix = "kvo-box-";

// One box's cgroup in each place, removed with every process left in it
// when this is destroyed.
class BoxCgroup {
public:
    // Holds the box to the policy's ceilings that `policy.limits` says this
    // host enforces; nothing when it enforces none. First removes the box
    // cgroups that a tool which has gone (a crash, a SIGKILL: no destructor
    // ran) left behind.
    static KvoResult<std::optional<BoxCgroup>> for_policy(const ResolvedPolicy& policy);

    BoxCgroup(BoxCgroup&& other) noexcept;
    BoxCgroup& operator=(BoxCgroup&& other) noexcept;
    BoxCgroup(const BoxCgroup&) = delete;
    BoxCgroup& operator=(const BoxCgroup&) = delete;
    ~BoxCgroup();

    // The cgroup v1 tasks files kvo-box moves its keeper into.
    std::vector<std::string> join_files() const;
    // The cgroup v2 cgroup the box's init starts in; empty without one.
    std::string init_cgroup() const;
    // Read from the kernel's own counters, which the box cannot write.
    LimitsHit limits_hit() const;

private:
    struct Made {
        std::filesystem::path dir;
        bool unified = false;
        bool memory = false;
        bool pids = false;
    };

    BoxCgroup() = default;
    static KvoResult<BoxCgroup> create(const std::vector<Place>& places, std::optional<std::uint64_t> mem_bytes,
                                       std::optional<std::uint64_t> max_procs);
    static KvoResult<void> set_ceilings(const Made& made, std::optional<std::uint64_t> mem_bytes,
                                        std::optional<std::uint64_t> max_procs);
    void remove();
    std::vector<Made> made_;
};

// A write grant on or around a cgroup place would let the box move itself
// out of its cgroup or raise its own ceilings: refused.
KvoResult<void> check_write_grants(const std::vector<std::string>& writes, const std::vector<Place>& places);

}  // namespace kvo::cgroup
