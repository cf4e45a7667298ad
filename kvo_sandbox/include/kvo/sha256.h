// SHA-256 as 64 lower-case hexadecimal digits: policy digests, manifest
// digests, project keys and file digests all use this one.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kvo {

std::string sha256_hex(std::string_view bytes);

// The same over data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // The digest, once all is in: as bytes, or as hexadecimal digits.
    std::array<unsigned char, 32> digest();
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// HMAC-SHA256 (RFC 2104) of `message` under `key`.
std::array<unsigned char, 32> hmac_sha256(std::span<const unsigned char> key, std::string_view message);

}  // namespace kvo
