// One process-wide counter for the names of VMs and preload scripts, so two
// runs of one process never share a name.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kvo::microvm {

inline std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1);
}

// "{prefix}-{pid}-{n}": the pid tells a later process whose VM it was.
inline std::string serial_name(std::string_view prefix) {
    return fmt::format("{}-{}-{}", prefix, ::getpid(), next_serial());
}

}  // namespace kvo::microvm
