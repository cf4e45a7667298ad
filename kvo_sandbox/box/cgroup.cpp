#include "cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include "kvo/unique_fd.h"

namespace kvo::box {

Step join_cgroups(const BoxInstructions& box) {
    for (const auto& procs : box.cgroup_procs) {
        UniqueFd fd(::open(procs.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        // "0" is the writing process itself.
        if (!fd || ::write(fd.get(), "0", 1) != 1) return failed("cgroup: join " + procs);
    }
    return {};
}

}  // namespace kvo::box
