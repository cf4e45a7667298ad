#include "container/proxy_network.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "container/podman_command.h"
#include "kvo/linux/box.h"
#include "linux/fd_passing.h"
#include "support/metadata_failure.h"

namespace kvo::container {

namespace {

// The holder's pid, one decimal line after the listener.
std::optional<pid_t> read_pid(int channel) {
    std::string line;
    char c;
    while (line.size() < 16) {
        const ssize_t got = ::read(channel, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') break;
        line.push_back(c);
    }
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec != std::errc() || end != line.data() + line.size() || pid <= 0) return std::nullopt;
    return pid;
}

// Whether the helper wrote before `podman unshare` ended: a process Podman
// started on the side could otherwise keep the channel open with nothing
// to say.
bool answered_before_exit(int channel, pid_t pid) {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::array<pollfd, 2> fds{pollfd{channel, POLLIN, 0}, pollfd{pidfd.get(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds.data(), pidfd ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (fds[0].revents & POLLIN) != 0;
    }
}

tl::unexpected<KvoError> no_namespace(std::string_view why) {
    return metadata_failure(fmt::format(
        "the container's network namespace for the egress proxy could not be made under `podman unshare` ({}) — "
        "refusing to run the box with an unfiltered network (fail-closed)",
        why));
}

}  // namespace

KvoResult<std::unique_ptr<ProxyNetwork>> ProxyNetwork::start(const std::string& bin) {
    const auto helper = linux_box::box_helper();
    if (!helper) return tl::unexpected(helper.error());
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return tl::unexpected(KvoError::io(SysError::last()));
    UniqueFd channel(ends[0]);
    UniqueFd for_child(ends[1]);
    auto command = podman_command({bin, "unshare", helper->string(), "--hold-network"});
    command.pass_fds.emplace_back(for_child.get(), 0);
    auto holder = spawn(command, StdioSpec{Stdio::Inherit, Stdio::Null, Stdio::Inherit});
    // Only the helper (and Podman) may hold the other end: a helper that
    // fails must end the wait below.
    for_child.reset();
    if (!holder) return no_namespace(holder.error().display());
    if (!answered_before_exit(channel.get(), holder->pid())) return no_namespace("podman unshare ended first");
    UniqueFd listener = receive_fd(channel.get());
    if (!listener) return no_namespace("the helper sent no listener");
    const auto pid = read_pid(channel.get());
    if (!pid) return no_namespace("the helper sent no process id");
    return std::make_unique<ProxyNetwork>(std::move(*holder), std::move(channel),
                                          fmt::format("/proc/{}/ns/net", *pid), std::move(listener));
}

ProxyNetwork::~ProxyNetwork() {
    // The holder keeps the namespace until its channel closes.
    channel_.reset();
    [[maybe_unused]] auto ended = holder_.wait();
}

}  // namespace kvo::container
