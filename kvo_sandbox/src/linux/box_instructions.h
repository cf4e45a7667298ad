// What the tool tells kvo-box: every decision is made in the tool, with paths
// already expanded, so the helper only has to apply them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvo/error.h"

namespace kvo {

struct BoxInstructions {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // "NAME=VALUE", the whole environment
    std::string cwd;
    bool interactive = false;
    bool isolate_network = false;  // a network namespace with loopback only
    bool unix_sockets = false;
    std::vector<std::string> read;   // read-only grants (absolute)
    std::vector<std::string> write;  // read-write grants (absolute)
    // Git's own files (directories and `.git` files) the box must not write.
    std::vector<std::string> git_paths;
    // The egress proxy's port on the box's own loopback: the helper listens
    // there and hands the listener to the tool, which serves the proxy on
    // it and dials out from the host's network.
    std::optional<uint16_t> proxy_port;
    std::optional<uint64_t> fsize_bytes;
    std::optional<uint64_t> cpu_secs;
    int parent_pid = 0;  // the tool; the box dies with it
    // The tasks files of the box's cgroup v1 cgroups, made by the tool: the
    // keeper joins them first, so every process of the box counts against
    // its ceilings.
    std::vector<std::string> cgroup_tasks;
    // The box's cgroup v2 cgroup, if any: the box's init is started in it
    // (clone3 with CLONE_INTO_CGROUP), so nothing needs to move.
    std::string init_cgroup;
};

std::string to_json(const BoxInstructions& box);
KvoResult<BoxInstructions> box_instructions_from_json(const std::string& text);

}  // namespace kvo
