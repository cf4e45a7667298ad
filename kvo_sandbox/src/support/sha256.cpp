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
// rather than hand out a wrong digest. The state is cleansed at the end: an
// HMAC's holds what its key left.
struct Sha256::Context {
    SHA256_CTX ctx{};
    Context() {
        if (SHA256_Init(&ctx) != 1) std::abort();
    }
    ~Context() { OPENSSL_cleanse(&ctx, sizeof ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (SHA256_Update(&context_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<unsigned char, 32> Sha256::digest() {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
    if (SHA256_Final(hash.data(), &context_->ctx) != 1) std::abort();
    return hash;
}

std::string Sha256::hex() {
    const auto hash = digest();
    std::string out;
    out.reserve(hash.size() * 2);
    for (unsigned char byte : hash) out += fmt::format("{:02x}", byte);
    return out;
}

namespace {

std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::array<unsigned char, 32> hmac_sha256(std::span<const unsigned char> key, std::string_view message) {
    std::array<unsigned char, SHA256_CBLOCK> padded{};
    if (key.size() > padded.size()) {
        Sha256 hashed;
        hashed.update(as_text(key));
        const auto digest = hashed.digest();
        std::copy(digest.begin(), digest.end(), padded.begin());
    } else {
        std::copy(key.begin(), key.end(), padded.begin());
    }
    std::array<unsigned char, SHA256_CBLOCK> inner_pad{}, outer_pad{};
    for (std::size_t i = 0; i < padded.size(); ++i) {
        inner_pad[i] = padded[i] ^ 0x36;
        outer_pad[i] = padded[i] ^ 0x5c;
    }
    Sha256 inner;
    inner.update(as_text(inner_pad));
    inner.update(message);
    const auto inner_digest = inner.digest();
    Sha256 outer;
    outer.update(as_text(outer_pad));
    outer.update(as_text(inner_digest));
    // The key's copies stay no longer than needed.
    for (auto* pad : {&padded, &inner_pad, &outer_pad}) OPENSSL_cleanse(pad->data(), pad->size());
    return outer.digest();
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.hex();
}

}  // namespace kvo
