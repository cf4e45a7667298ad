#include "cgroup.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace kvo::box
