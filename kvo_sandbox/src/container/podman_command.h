// Short Podman commands the tier asks things of: the probe, and the forced
// removal of a container that outlived its deadline.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kvo/driver/command.h"
#include "kvo/policy/resolve.h"

namespace kvo::container {

// `argv` (a program on PATH first) with this process's environment, where
// `pairs` replace variables of the same name.
Command podman_command(const std::vector<std::string>& argv, const EnvPairs& pairs = {});

// Runs `argv` (a program on PATH first) with standard input and error on the
// null device; its standard output (at most 64 KiB kept) when it exited 0.
std::optional<std::string> podman_status(const std::vector<std::string>& argv);

// "podman rm -f -t 0 {name}", its failure ignored: the container may be gone.
void remove_container(const std::string& bin, const std::string& name);

}  // namespace kvo::container
