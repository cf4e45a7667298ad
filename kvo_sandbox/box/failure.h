// How a step of the box set-up fails: the step's name and the system error.
// kvo-box reports it to the tool and exits; nothing runs unconfined.
#pragma once

#include <cerrno>
#include <string>

#include <tl/expected.hpp>

namespace kvo::box {

struct BoxFailure {
    std::string step;
    int err = 0;
    std::string detail;  // when the step has more to say than errno
};

using Step = tl::expected<void, BoxFailure>;

inline tl::unexpected<BoxFailure> failed(std::string step, int err = errno, std::string detail = {}) {
    return tl::unexpected(BoxFailure{std::move(step), err, std::move(detail)});
}

}  // namespace kvo::box
