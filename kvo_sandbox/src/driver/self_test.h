// The refusal a tier gives when a confined command could not be started on
// this host, whether the self-test or a real launch found it.
#pragma once

#include <string>

#include "kvo/error.h"

namespace kvo {

KvoError process_tier_not_functional(const std::string& cause);

}  // namespace kvo
