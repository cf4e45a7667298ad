// Writing a whole buffer to a descriptor, across short writes and EINTR.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <tl/expected.hpp>

#include "kvo/error.h"

namespace kvo {

inline tl::expected<void, SysError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return tl::unexpected(SysError::last());
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

}  // namespace kvo
