// The microVM runtime `msb`, an outside program: the tier relies only on
// `msb --version` printing a version, on `msb run` taking the options the
// tier builds, and on `msb remove --force <name>` removing a VM.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/driver/command.h"
#include "kvo/error.h"

namespace kvo::microvm {

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    auto operator<=>(const Version&) const = default;
};

// Older runtimes lack options the tier passes.
inline constexpr Version kMinimumVersion{0, 6};

struct Runtime {
    std::string bin = "msb";
    Version version;
};

// The first white-space separated word whose first two "."-separated parts
// are unsigned decimal numbers (a leading "+" allowed).
std::optional<Version> parse_version(std::string_view text);

// `msb --version` when it runs and exits 0.
std::optional<Version> msb_version();

// A usable runtime: computed once per process, or on every call when
// KVO_NO_PROBE_CACHE is set.
std::optional<Runtime> probe();

// Why probe() found no usable runtime.
std::string unavailable_detail();

// The runtime, or the refusal of the microvm claim naming why there is none.
KvoResult<Runtime> runtime_or_refuse();

// `{bin} {args}` as a host program: it runs with this process's environment
// (it is the user's own tool, not the box).
Command runtime_command(const std::string& bin, const std::vector<std::string>& args);

// `msb remove --force {name}`, output discarded; failures are ignored (the
// VM may be gone already).
void remove_named(const std::string& bin, const std::string& name);

}  // namespace kvo::microvm
