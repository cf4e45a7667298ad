/*
 * Holds a fresh network namespace open for the container tier. It unshares, brings loopback up,
 * and sends the proxy listener and then its pid over channel. It then blocks until the channel
 * closes; any failed step prints the step and errno and exits with 125.
 */
#include "network_holder.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kvo/container/container.h"
#include "namespaces.h"
#include "proxy_listener.h"

namespace kvo::box {

namespace {

[[noreturn]] void fail(const char* step) {
    std::fprintf(stderr, "kvo-box: %s: %s\n", step, std::strerror(errno));
    ::_exit(125);
}

}  // namespace

void hold_network(int channel) {
    if (::unshare(CLONE_NEWNET) != 0) fail("unshare network");
    if (!loopback_up()) fail("loopback up");
    if (!hand_over_proxy_listener(container::kProxyPort, channel)) fail("hand over the proxy listener");
    const auto pid = std::to_string(::getpid()) + "\n";
    if (::write(channel, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) fail("send the pid");
    char byte;
    // Only end-of-file or a real read error ends the wait; EINTR retries and any bytes read are
    // ignored.
    for (;;) {
        const ssize_t got = ::read(channel, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::_exit(0);
}

}  // namespace kvo::box
