#include "digest.h"

#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tarn {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int size = 0;
    // One-shot SHA-256 over memory cannot fail short of allocation failure.
    EVP_Digest(bytes.data(), bytes.size(), hash.data(), &size, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", hash[i]);
    return hex;
}

}  // namespace tarn
