// Host facts for tier choice without probing this machine: a Linux host
// where the process tier works, with or without the supervised stack and
// rootless Podman.
#pragma once

#include <string>
#include <vector>

#include "policy/policy.h"

namespace tarn::test {

inline TierHost fake_host(bool supervised, bool podman) {
    TierHost host;
    host.facts = [podman](kvo::IsolationClaim) {
        kvo::HostCaps caps;
        caps.os = "linux";
        caps.landlock = 4;
        caps.userns = true;
        caps.seccomp = true;
        if (podman) caps.podman = "podman 5.0";
        // Rootless Podman on cgroup v2 with the controllers delegated.
        if (podman) caps.container_limits = {true, true, "", ""};
        return caps;
    };
    host.probes.supervisor_missing = [supervised] {
        return supervised ? std::vector<std::string>{}
                          : std::vector<std::string>{"network-namespace", "loopback-egress-proxy"};
    };
    return host;
}

}  // namespace tarn::test
