// One box's cgroups: made and given their ceilings before kvo-box starts,
// read and removed after it has been reaped.
#include "kvo/linux/cgroup.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "linux/cgroup_files.h"
#include "support/metadata_failure.h"

namespace kvo::cgroup {

namespace fs = std::filesystem;

namespace {

// The ceiling counts what the command starts. The box's init is in every
// box cgroup too, and in a v1 cgroup kvo-box's keeper as well (it moves
// there before it starts init; a v2 cgroup has init started in it).
constexpr std::uint64_t kBoxOwnProcessesV1 = 2, kBoxOwnProcessesV2 = 1;
// A killed box is gone within milliseconds; this bounds the wait for the
// kernel to let go of its cgroup.
constexpr int kRemoveTries = 400;
constexpr auto kRemovePause = std::chrono::milliseconds(5);

std::string box_name() {
    static std::atomic<unsigned> serial{0};
    return fmt::format("{}{}-{}", kBoxPrefix, ::getpid(), serial++);
}

tl::unexpected<KvoError> cgroup_failure(std::string_view what, const fs::path& path) {
    return metadata_failure(fmt::format("could not {} {}: {} — refusing to run the box without the ceilings its "
                                        "policy names (fail-closed)",
                                        what, display_path(path), SysError::last().display()));
}

KvoResult<void> set(const fs::path& dir, const char* file, std::uint64_t value) {
    if (!write_small(dir / file, std::to_string(value))) return cgroup_failure("set", dir / file);
    return {};
}

// Swap would let the box grow past its memory ceiling: the ceiling covers
// memory and swap together. Without swap accounting there is no such file.
KvoResult<void> no_swap_beyond(const fs::path& dir, bool unified, std::uint64_t mem_bytes) {
    const fs::path file = dir / (unified ? "memory.swap.max" : "memory.memsw.limit_in_bytes");
    if (::access(file.c_str(), F_OK) != 0) return {};
    if (!write_small(file, std::to_string(unified ? 0 : mem_bytes))) return cgroup_failure("set", file);
    return {};
}

void kill_members(const fs::path& dir, bool unified) {
    // cgroup.kill (v2, Linux 5.14) kills everything at once, forks in flight
    // included.
    if (unified && write_small(dir / "cgroup.kill", "1")) return;
    auto members = read_small(dir / "cgroup.procs");
    if (!members) return;
    for (auto line : split(*members, '\n')) {
        const auto pid = std::strtol(std::string(line).c_str(), nullptr, 10);
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

// "kvo-box-{pid}-{serial}": the pid of the tool that made it.
std::optional<pid_t> maker_of(std::string_view name) {
    if (!name.starts_with(kBoxPrefix)) return std::nullopt;
    name.remove_prefix(kBoxPrefix.size());
    const auto dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
    pid_t pid = 0;
    for (char c : name.substr(0, dash)) {
        if (c < '0' || c > '9' || pid > 4194304) return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

bool gone(pid_t pid) { return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH; }

bool within(const fs::path& path, const fs::path& dir) {
    auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return d == dir.end();
}

// Kills what is left in a box cgroup and removes it. One that stays (the
// kernel still busy with it) is removed by the next command that makes a
// box.
void remove_box_cgroup(const fs::path& dir, bool unified) {
    for (int attempt = 0; attempt < kRemoveTries; ++attempt) {
        if (::rmdir(dir.c_str()) == 0 || errno != EBUSY) return;
        kill_members(dir, unified);
        std::this_thread::sleep_for(kRemovePause);
    }
}

// The box cgroups in `places` whose tool has gone.
void remove_stale(const std::vector<Place>& places) {
    for (const auto& place : places) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(place.parent, ec)) {
            const auto maker = maker_of(entry.path().filename().native());
            if (maker && gone(*maker)) remove_box_cgroup(entry.path(), place.unified);
        }
    }
}

}  // namespace

KvoResult<std::optional<BoxCgroup>> BoxCgroup::for_policy(const ResolvedPolicy& policy) {
    const auto& p = policy.profile;
    const auto mem = policy.limits.memory ? p.mem_bytes : std::nullopt;
    const auto procs = policy.limits.procs ? p.max_procs : std::nullopt;
    if (!mem && !procs) return std::nullopt;
    const auto& places = host_support().places;
    remove_stale(places);
    auto made = create(places, mem, procs);
    if (!made) return tl::unexpected(made.error());
    return std::optional<BoxCgroup>(std::move(*made));
}

KvoResult<void> BoxCgroup::set_ceilings(const Made& made, std::optional<std::uint64_t> mem_bytes,
                                        std::optional<std::uint64_t> max_procs) {
    if (made.memory) {
        if (auto done = set(made.dir, made.unified ? "memory.max" : "memory.limit_in_bytes", *mem_bytes); !done)
            return done;
        if (auto done = no_swap_beyond(made.dir, made.unified, *mem_bytes); !done) return done;
    }
    if (made.pids)
        return set(made.dir, "pids.max", *max_procs + (made.unified ? kBoxOwnProcessesV2 : kBoxOwnProcessesV1));
    return {};
}

KvoResult<BoxCgroup> BoxCgroup::create(const std::vector<Place>& places, std::optional<std::uint64_t> mem_bytes,
                                       std::optional<std::uint64_t> max_procs) {
    BoxCgroup box;
    const auto name = box_name();
    for (const auto& place : places) {
        Made made{place.parent / name, place.unified, place.memory && mem_bytes, place.pids && max_procs};
        if (!made.memory && !made.pids) continue;
        if (::mkdir(made.dir.c_str(), 0755) != 0) return cgroup_failure("make the box's cgroup", made.dir);
        box.made_.push_back(made);
        if (auto done = set_ceilings(made, mem_bytes, max_procs); !done) return tl::unexpected(done.error());
    }
    const bool memory_held = std::any_of(box.made_.begin(), box.made_.end(), [](const Made& m) { return m.memory; });
    const bool procs_held = std::any_of(box.made_.begin(), box.made_.end(), [](const Made& m) { return m.pids; });
    if ((mem_bytes && !memory_held) || (max_procs && !procs_held))
        return metadata_failure("this host no longer offers the cgroup controllers a box ceiling needs — refusing "
                                "to run the box without it (fail-closed)");
    return box;
}

BoxCgroup::BoxCgroup(BoxCgroup&& other) noexcept : made_(std::exchange(other.made_, {})) {}

BoxCgroup& BoxCgroup::operator=(BoxCgroup&& other) noexcept {
    if (this != &other) {
        remove();
        made_ = std::exchange(other.made_, {});
    }
    return *this;
}

BoxCgroup::~BoxCgroup() { remove(); }

void BoxCgroup::remove() {
    for (const auto& made : made_) remove_box_cgroup(made.dir, made.unified);
    made_.clear();
}

std::vector<std::string> BoxCgroup::join_files() const {
    std::vector<std::string> files;
    for (const auto& made : made_)
        if (!made.unified) files.push_back((made.dir / "tasks").string());
    return files;
}

std::string BoxCgroup::init_cgroup() const {
    for (const auto& made : made_)
        if (made.unified) return made.dir.string();
    return {};
}

LimitsHit BoxCgroup::limits_hit() const {
    LimitsHit hit;
    for (const auto& made : made_) {
        if (made.memory)
            hit.memory = hit.memory ||
                         keyed_value(read_small(made.dir / (made.unified ? "memory.events" : "memory.oom_control")),
                                     "oom_kill") > 0;
        if (made.pids) hit.procs = hit.procs || keyed_value(read_small(made.dir / "pids.events"), "max") > 0;
    }
    return hit;
}

KvoResult<void> check_write_grants(const std::vector<std::string>& writes, const std::vector<Place>& places) {
    for (const auto& grant : writes)
        for (const auto& place : places)
            if (within(place.parent, grant) || within(grant, place.parent))
                return metadata_failure(fmt::format(
                    "the write grant {} covers the cgroups that hold the box to its memory and process ceilings: "
                    "the box could move itself out of them or raise its own ceilings (fail-closed)",
                    grant));
    return {};
}

}  // namespace kvo::cgroup
