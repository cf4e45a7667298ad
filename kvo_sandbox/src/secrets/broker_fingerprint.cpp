// Keyed fingerprints: records and receipts identify a secret by an HMAC under
// a per-installation key, so a leaked receipt cannot be used to confirm a
// guessed value offline.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "kvo/secrets/broker.h"
#include "kvo/sha256.h"
#include "kvo/unique_fd.h"
#include "support/metadata_failure.h"

namespace kvo::secrets_broker {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFingerprintBytes = 6;

using Key = std::vector<unsigned char>;

tl::unexpected<KvoError> io_failure(const fs::path& path) {
    return tl::unexpected(KvoError::with_path(SysError::last(), path));
}

tl::unexpected<KvoError> refuse_key(const fs::path& path, std::string_view why) {
    return metadata_failure(fmt::format("secrets: fingerprint key '{}' {} (fail-closed)", display_path(path), why));
}

// The key when the file exists, nothing when it does not. The file is opened
// without following a link and without blocking on a FIFO, and must be a
// regular file of exactly the key's size.
KvoResult<std::optional<Key>> read_key(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) return std::optional<Key>();
    if (!fd && errno == ELOOP) return refuse_key(path, "is a symlink — refusing to read a key through it");
    if (!fd) return io_failure(path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_failure(path);
    if (!S_ISREG(st.st_mode)) return refuse_key(path, "is not a regular file — refusing to use it");
    if (static_cast<std::size_t>(st.st_size) != kKeySize)
        return refuse_key(path, fmt::format("holds {} bytes, not {} — remove it to start a new key (fingerprints "
                                            "recorded so far will no longer match)",
                                            st.st_size, kKeySize));
    Key key(kKeySize);
    std::size_t have = 0;
    while (have < key.size()) {
        const ssize_t got = ::read(fd.get(), key.data() + have, key.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return io_failure(path);
        if (got == 0) return refuse_key(path, "changed while it was read");
        have += static_cast<std::size_t>(got);
    }
    return std::optional<Key>(std::move(key));
}

// A fresh key in a file created new with 0600 bits; a file left short by a
// failed write is removed so that the next run can start again.
KvoResult<Key> create_key(const fs::path& path) {
    Key key(kKeySize);
    if (::getentropy(key.data(), key.size()) != 0)
        return metadata_failure(fmt::format(
            "no OS entropy for the secret fingerprint key ({}) — refusing to fall back to an unkeyed digest, which "
            "would be grindable offline (fail-closed)",
            SysError::last().display()));
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return io_failure(path);
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t put = ::write(fd.get(), key.data() + done, key.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            auto failure = io_failure(path);
            ::unlink(path.c_str());
            return failure;
        }
        done += static_cast<std::size_t>(put);
    }
    return key;
}

}  // namespace

std::string fingerprint(std::span<const unsigned char> key, std::string_view value) {
    const auto mac = hmac_sha256(key, value);
    return fmt::format("fp:{:02x}", fmt::join(mac.begin(), mac.begin() + kFingerprintBytes, ""));
}

KvoResult<Key> fingerprint_key(const fs::path& dir) {
    const fs::path path = dir / kKeyFileName;
    auto existing = read_key(path);
    if (!existing) return tl::unexpected(existing.error());
    if (*existing) return std::move(**existing);
    return create_key(path);
}

}  // namespace kvo::secrets_broker
