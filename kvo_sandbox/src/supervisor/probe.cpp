#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kvo/driver/host_probe.h"
#include "kvo/seatbelt/launch.h"
#include "kvo/supervisor/supervisor.h"
#include "kvo/unique_fd.h"
#include "support/metadata_failure.h"

namespace kvo::supervisor {

namespace {

// The box needs truncation rights to make a grant read-only.
constexpr std::uint32_t kBoxLandlockAbi = 3;

ComponentStatus loopback_proxy() {
    ComponentStatus status{"loopback-egress-proxy", std::nullopt, false};
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock && ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) status.present = true;
    else status.detail = fmt::format("cannot bind 127.0.0.1 for the allowlist proxy: {}", SysError::last().display());
    return status;
}

std::vector<ComponentStatus> macos_components() {
    const auto seatbelt = seatbelt::probe();
    const bool usable = seatbelt.present && seatbelt.applies;
    return {
        {"seatbelt", seatbelt.detail, usable},
        loopback_proxy(),
        {"seatbelt-network-gate",
         usable ? std::nullopt : std::optional<std::string>("needs Seatbelt to pin the box to the proxy port"), usable},
        {"syscall-filter",
         "not applicable on macOS: Darwin has no seccomp; containment here is Seatbelt's filesystem/network policy",
         true},
    };
}

// On Linux the box gets its own network namespace, whose only listener is
// the proxy's; Landlock and seccomp confine it as in the process tier. The
// kernel facts are the host's, probed once per process: trying the
// namespaces again would create a network namespace for nothing.
std::vector<ComponentStatus> linux_components(const HostCaps& host) {
    const auto abi = host.landlock;
    const bool namespaces = host.userns, seccomp = host.seccomp;
    auto absent_unless = [](bool present, std::string detail) {
        return present ? std::nullopt : std::optional<std::string>(std::move(detail));
    };
    return {
        {"landlock",
         absent_unless(abi >= kBoxLandlockAbi,
                       fmt::format("Landlock ABI {} (the box needs {} or later)", abi, kBoxLandlockAbi)),
         abi >= kBoxLandlockAbi},
        loopback_proxy(),
        {"network-namespace",
         absent_unless(namespaces, "cannot create the box's namespaces (user, network, mount, pid)"), namespaces},
        {"syscall-filter", absent_unless(seccomp, "seccomp filter mode unavailable"), seccomp},
    };
}

SupervisorCaps probe_uncached() {
    SupervisorCaps caps;
    const auto host = probe_host_for(IsolationClaim::Supervised);
    if (host.os == "macos") caps.components = macos_components();
    else if (host.os == "linux") caps.components = linux_components(host);
#ifdef KVO_TEST_SUPERVISOR_MISSING
    // Only the test build of the tool that shows the container fallback
    // defines this; the product never does.
    caps.components.push_back({KVO_TEST_SUPERVISOR_MISSING, "left out of this test build", false});
#endif
    caps.ready = !caps.components.empty();
    for (const auto& c : caps.components) caps.ready = caps.ready && c.present;
    return caps;
}

}  // namespace

std::vector<std::string> SupervisorCaps::missing() const {
    std::vector<std::string> names;
    for (const auto& c : components)
        if (!c.present) names.push_back(c.name);
    return names;
}

SupervisorCaps probe() {
    static const SupervisorCaps caps = probe_uncached();
    return caps;
}

KvoResult<void> preflight() {
    const auto caps = probe();
    if (caps.ready) return {};
    return metadata_failure(fmt::format(
        "isolation=supervised cannot run — the mediation stack is not fully present (fail-closed). Missing: {}.",
        fmt::join(caps.missing(), ", ")));
}

}  // namespace kvo::supervisor
