// The sandbox library's refusals are Metadata errors carrying the message.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "kvo/error.h"

namespace kvo {

inline tl::unexpected<KvoError> metadata_failure(std::string message) {
    return tl::unexpected(KvoError::metadata(std::move(message)));
}

}  // namespace kvo
