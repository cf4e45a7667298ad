#include "kvo/sha256.h"

// OpenSSL 3 marks the one-algorithm interface deprecated in favour of EVP,
// but EVP's first digest loads the provider machinery and openssl.cnf:
// about 0.7 ms on every command, for digests of a few files. This interface
// computes the same SHA-256 without them. Nothing here may call into EVP
// (OpenSSL's HMAC, or even its one-shot SHA256()): linking it in brings the
// providers' tables, whose sixteen thousand relocations the loader applies
// at every start of the tool.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace kvo {

// OpenSSL's SHA-256 cannot fail on valid arguments; were it ever to, stop
// rather than hand out a wrong digest.
struct Sha256::Context {
    SHA256_CTX ctx{};
    Context() {
        if (SHA256_Init(&ctx) != 1) std::abort();
    }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (SHA256_Update(&context_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex() {
    unsigned char hash[SHA256_DIGEST_LENGTH];
    if (SHA256_Final(hash, &context_->ctx) != 1) std::abort();
    std::string out;
    out.reserve(sizeof hash * 2);
    for (unsigned char byte : hash) out += fmt::format("{:02x}", byte);
    return out;
}

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest_of(std::initializer_list<std::span<const unsigned char>> parts) {
    SHA256_CTX ctx{};
    Digest out{};
    if (SHA256_Init(&ctx) != 1) std::abort();
    for (const auto part : parts)
        if (SHA256_Update(&ctx, part.data(), part.size()) != 1) std::abort();
    if (SHA256_Final(out.data(), &ctx) != 1) std::abort();
    OPENSSL_cleanse(&ctx, sizeof ctx);
    return out;
}

}  // namespace

std::array<unsigned char, 32> hmac_sha256(std::span<const unsigned char> key, std::string_view message) {
    std::array<unsigned char, SHA256_CBLOCK> padded{};
    if (key.size() > padded.size()) {
        const Digest hashed = digest_of({key});
        std::copy(hashed.begin(), hashed.end(), padded.begin());
    } else {
        std::copy(key.begin(), key.end(), padded.begin());
    }
    std::array<unsigned char, SHA256_CBLOCK> inner_pad{}, outer_pad{};
    for (std::size_t i = 0; i < padded.size(); ++i) {
        inner_pad[i] = padded[i] ^ 0x36;
        outer_pad[i] = padded[i] ^ 0x5c;
    }
    const auto bytes = std::as_bytes(std::span(message));
    const Digest inner =
        digest_of({inner_pad, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}});
    const Digest mac = digest_of({outer_pad, inner});
    // The key's copies stay no longer than needed.
    for (auto* pad : {&padded, &inner_pad, &outer_pad}) OPENSSL_cleanse(pad->data(), pad->size());
    return mac;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.hex();
}

}  // namespace kvo
