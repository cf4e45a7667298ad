#include "container/proxy_network.h"

#include <sys/socket.h>
#include <unistd.h>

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
    const UniqueFd for_child(ends[1]);
    auto command = podman_command({bin, "unshare", helper->string(), "--hold-network"});
    command.pass_fds.emplace_back(for_child.get(), 0);
    auto holder = spawn(command, StdioSpec{Stdio::Inherit, Stdio::Null, Stdio::Inherit});
    if (!holder) return no_namespace(holder.error().display());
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
