#include "kvo/sha256.h"

// OpenSSL 3 marks the one-algorithm interface deprecated in favour of EVP,
// but EVP's first digest loads the provider machinery and openssl.cnf:
// about 0.7 ms on every command, for digests of a few files. This interface
// computes the same SHA-256 without them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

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

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes);
    return sha.hex();
}

}  // namespace kvo
