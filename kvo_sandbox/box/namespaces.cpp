/*
 * Sets up the box's namespaces with plain system calls, each step returning a Step that names the
 * call that failed. enter_namespaces unshares mount and PID namespaces, and the network namespace
 * when asked. A caller that is not root also gets a user namespace, and its own ids are then
 * mapped into it. private_mounts and mount_proc act on the new mount namespace; loopback_up acts
 * on the new network namespace.
 */
#include "namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "kvo/unique_fd.h"

namespace kvo::box {

namespace {

Step write_file(const char* path, const std::string& text) {
    UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd) return failed(fmt::format("user namespace: open {}", path));
    // A short write counts as a failure, because the map files take their whole text in one write.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return failed(fmt::format("user namespace: write {}", path));
    return {};
}

// The same identity inside as outside: files keep their owners.
Step map_identity(uid_t uid, gid_t gid) {
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so this must come
    // first.
    if (auto done = write_file("/proc/self/setgroups", "deny"); !done) return done;
    // Each map has one line of "inside outside count": for uid 1000 it is "1000 1000 1", which
    // maps only that id.
    if (auto done = write_file("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)); !done) return done;
    return write_file("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid));
}

}  // namespace

Step enter_namespaces(bool isolate_network) {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    int flags = CLONE_NEWNS | CLONE_NEWPID;
    if (isolate_network) flags |= CLONE_NEWNET;
    // Only a non-root caller needs the user namespace; root may create the others without it.
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (::unshare(flags) != 0) return failed("unshare");
    // The maps belong to the new user namespace, so they can only be written after unshare.
    if (uid != 0) return map_identity(uid, gid);
    return {};
}

Step loopback_up() {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return failed("loopback: socket");
    struct ifreq req {};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return failed("loopback: get flags");
    // Keeps the flags read back and only adds IFF_UP.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &req) != 0) return failed("loopback: up");
    return {};
}

Step private_mounts() {
    // MS_REC makes every mount below / private as well, not only / itself.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("mount: make / private");
    return {};
}

Step mount_proc() {
    // Read-only like the rest of the world outside the write grants.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0)
        return failed("mount: /proc");
    return {};
}

}  // namespace kvo::box
