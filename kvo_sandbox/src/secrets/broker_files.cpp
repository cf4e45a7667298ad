// Secret files: each value goes to a file created new with 0600 bits in a
// private 0700 directory under a name drawn from OS entropy, so no other
// user can plant, link or read it; the files live only as long as the run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "kvo/secrets/broker.h"
#include "kvo/unique_fd.h"
#include "support/metadata_failure.h"
#include "support/write_all.h"

namespace kvo::secrets_broker {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDirPrefix = "kvo-secrets";

}  // namespace

TempFiles::TempFiles(TempFiles&& other) noexcept
    : dir_(std::exchange(other.dir_, std::nullopt)), files_(std::exchange(other.files_, {})) {}

TempFiles& TempFiles::operator=(TempFiles&& other) noexcept {
    if (this != &other) {
        remove_all();
        dir_ = std::exchange(other.dir_, std::nullopt);
        files_ = std::exchange(other.files_, {});
    }
    return *this;
}

TempFiles::~TempFiles() { remove_all(); }

void TempFiles::remove_all() noexcept {
    for (const auto& file : files_) ::unlink(file.c_str());
    if (dir_) ::rmdir(dir_->c_str());
    files_.clear();
    dir_.reset();
}

KvoResult<fs::path> TempFiles::write(std::string_view name, std::string_view value) {
    // The name is joined to the directory: it must not lead out of it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return metadata_failure(fmt::format(
            "secret grant '{}': a secret file name must be a single path component (fail-closed)", name));
    if (!dir_) {
        auto dir = private_scratch_dir(kDirPrefix);
        if (!dir) return tl::unexpected(dir.error());
        dir_ = std::move(*dir);
    }
    const fs::path file = *dir_ / name;
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return tl::unexpected(KvoError::with_path(SysError::last(), file));
    // Listed before the write, so a partly written file is deleted too.
    files_.push_back(file);
    if (auto written = write_all(fd.get(), value); !written)
        return tl::unexpected(KvoError::with_path(written.error(), file));
    return file;
}

}  // namespace kvo::secrets_broker
