/*
 * Mints the per-run client token: 16 bytes of OS entropy, hex-encoded after a fixed prefix, always
 * 10 + 32 = 42 characters.
 */
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "kvo/credential_proxy/credential_proxy.h"
#include "support/metadata_failure.h"

namespace kvo::credential_proxy {

KvoResult<std::string> new_client_token() {
    std::array<unsigned char, 16> bytes{};
    // Without entropy it fails rather than fall back to weaker randomness.
    if (::getentropy(bytes.data(), bytes.size()) != 0)
        return metadata_failure(fmt::format(
            "auth proxy: no OS entropy for the per-run token ({}) — refusing to mint a guessable one (fail-closed)",
            SysError::last().display()));
    std::string token = "kvo-proxy-";
    for (const auto byte : bytes) token += fmt::format("{:02x}", byte);
    return token;
}

}  // namespace kvo::credential_proxy
