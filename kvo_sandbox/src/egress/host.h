// How the proxy reads a host name that a client asked for.
#pragma once

#include <string>
#include <string_view>

namespace kvo {

// Requests name hosts loosely: surrounding blanks, trailing dots, any case.
// The result is what the allowlist is matched against.
std::string normalise_host(std::string_view host);

}  // namespace kvo
