// The container's seccomp profile, in the form Podman reads: the same calls
// refused as in the Linux box, whose rules it shares, so that the box cannot
// set a set-id bit in the workspace, make namespaces, trace or inject into
// the terminal. Anything else is allowed; another architecture's entry
// points are killed (the runtime's default for a profile that names none).
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "kvo/container/container.h"
#include "linux/syscall_rules.h"

namespace kvo::container {

namespace {

using nlohmann::ordered_json;
using namespace syscall_rules;

ordered_json arg(unsigned index, std::uint64_t value, std::uint64_t value_two, const char* op) {
    return {{"index", index}, {"value", value}, {"valueTwo", value_two}, {"op", op}};
}

ordered_json masked(unsigned index, std::uint64_t mask, std::uint64_t value) {
    return arg(index, mask, value, "SCMP_CMP_MASKED_EQ");
}

ordered_json refuse(std::vector<std::string> names, int err, ordered_json args = ordered_json::array()) {
    return {{"names", std::move(names)}, {"action", "SCMP_ACT_ERRNO"}, {"errnoRet", err}, {"args", std::move(args)}};
}

}  // namespace

std::string seccomp_profile(bool unix_sockets) {
    auto rules = ordered_json::array();
    rules.push_back(refuse({std::begin(kDenied), std::end(kDenied)}, EPERM));
    rules.push_back(refuse({std::begin(kUnimplemented), std::end(kUnimplemented)}, ENOSYS));
    for (unsigned long flag : kNamespaceFlags) rules.push_back(refuse({"clone"}, EPERM, {masked(0, flag, flag)}));
    rules.push_back(refuse({"personality"}, EPERM, {arg(0, 0, 0, "SCMP_CMP_NE")}));
    for (unsigned long cmd : {static_cast<unsigned long>(TIOCSTI), static_cast<unsigned long>(TIOCLINUX)})
        rules.push_back(refuse({"ioctl"}, EPERM, {masked(1, 0xffffffffUL, cmd)}));
    rules.push_back(refuse({"socket"}, EAFNOSUPPORT, {arg(0, AF_INET6, 0, "SCMP_CMP_GT")}));
    for (int family = 0; family < AF_INET6; ++family) {
        if (family == AF_INET || (family == AF_UNIX && unix_sockets)) continue;
        rules.push_back(refuse({"socket"}, EAFNOSUPPORT, {arg(0, static_cast<std::uint64_t>(family), 0, "SCMP_CMP_EQ")}));
    }
    for (const auto& call : kModeCalls)
        for (unsigned long bit : kSetIdBits) {
            if (call.flags_arg < 0) {
                rules.push_back(refuse({call.name}, EPERM, {masked(call.mode_arg, bit, bit)}));
                continue;
            }
            for (unsigned long flag : kCreatingFlags)
                rules.push_back(refuse({call.name}, EPERM,
                                       {masked(static_cast<unsigned>(call.flags_arg), flag, flag),
                                        masked(call.mode_arg, bit, bit)}));
        }
    return ordered_json{{"defaultAction", "SCMP_ACT_ALLOW"}, {"syscalls", std::move(rules)}}.dump(2);
}

}  // namespace kvo::container
