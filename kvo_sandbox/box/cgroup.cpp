#include "cgroup.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <utility>

#include "kvo/unique_fd.h"

namespace kvo::box {

namespace {

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

// In the helper: writes the keeper's pid into each cgroup.procs; the exit
// status is the errno of the first failure.
[[noreturn]] void move_keeper(const BoxInstructions& box, pid_t keeper) {
    const std::string pid = std::to_string(keeper);
    for (const auto& procs : box.cgroup_procs) {
        UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd || ::write(fd.get(), pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
            ::_exit(errno != 0 && errno < 256 ? errno : EIO);
    }
    ::_exit(0);
}

}  // namespace

tl::expected<CgroupJoin, BoxFailure> CgroupJoin::start(const BoxInstructions& box) {
    if (box.cgroup_procs.empty()) return CgroupJoin(-1);
    const pid_t keeper = ::getpid();
    const pid_t helper = ::fork();
    if (helper < 0) return failed("cgroup: fork the joining helper");
    if (helper == 0) move_keeper(box, keeper);
    return CgroupJoin(helper);
}

CgroupJoin::CgroupJoin(CgroupJoin&& other) noexcept : helper_(std::exchange(other.helper_, -1)) {}

CgroupJoin::~CgroupJoin() {
    if (helper_ > 0) wait_status(helper_);
}

Step CgroupJoin::finish() {
    if (helper_ <= 0) return {};
    const int status = wait_status(std::exchange(helper_, -1));
    if (status < 0) return failed("cgroup: join");
    if (!WIFEXITED(status)) return failed("cgroup: join", EINTR);
    if (WEXITSTATUS(status) != 0) return failed("cgroup: join", WEXITSTATUS(status));
    return {};
}

tl::expected<UniqueFd, BoxFailure> open_init_cgroup(const BoxInstructions& box) {
    if (box.init_cgroup.empty()) return UniqueFd();
    UniqueFd dir(::open(box.init_cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return failed("cgroup: open " + box.init_cgroup);
    return dir;
}

// The keeper is single-threaded, so a raw clone3 without glibc's fork
// bookkeeping leaves the child as usable as fork would.
tl::expected<pid_t, BoxFailure> start_init(const UniqueFd& init_cgroup, const BoxInstructions& box) {
    if (!init_cgroup) {
        const pid_t child = ::fork();
        if (child < 0) return failed("fork init");
        return child;
    }
    clone_args args{};
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<std::uint64_t>(init_cgroup.get());
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child < 0) return failed("cgroup: start init in " + box.init_cgroup);
    return static_cast<pid_t>(child);
}

}  // namespace kvo::box
