/*
 * Opens directories of the environment by descriptor and reads them without following links. open
 * takes the starting directory; sub walks a relative path with one openat per component; list
 * reads entries through a duplicate descriptor; read opens one regular file and charges its size
 * to a shared ReadBudget, so every read of one pass shares one byte total.
 */
#include "install/env_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "base/fs.h"

namespace tarn::install {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

EnvDir::Type type_of(int dir, const dirent& entry) {
    unsigned char type = entry.d_type;
    // Where d_type is left unset, fstatat with AT_SYMLINK_NOFOLLOW classifies the entry, so a link
    // counts as Other, not as what it points to.
    if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EnvDir::Type::Other;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) return EnvDir::Type::File;
    if (type == DT_DIR) return EnvDir::Type::Dir;
    return EnvDir::Type::Other;
}

}  // namespace

std::optional<EnvDir> EnvDir::open(const std::filesystem::path& path) {
    kvo::UniqueFd fd(::open(path.c_str(), kDirFlags));
    if (!fd) return std::nullopt;
    return EnvDir(std::move(fd), path);
}

std::optional<EnvDir> EnvDir::sub(const std::filesystem::path& relative) const {
    // The walk starts from a duplicate, so replacing fd at each component never closes this
    // object's own descriptor; a failed dup shows up as !fd.
    kvo::UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    auto path = path_;
    for (const auto& part : relative) {
        if (!fd || part.empty() || part == "." || part == ".." || part == "/") return std::nullopt;
        fd = kvo::UniqueFd(::openat(fd.get(), part.c_str(), kDirFlags));
        path /= part;
    }
    if (!fd) return std::nullopt;
    return EnvDir(std::move(fd), std::move(path));
}

EnvDir::Listing EnvDir::list(std::size_t limit) const {
    Listing listing;
    // closedir closes the descriptor it was given: a duplicate, so this one stays open.
    kvo::UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return listing;
    std::unique_ptr<DIR, CloseDir> stream(::fdopendir(copy.get()));
    if (!stream) return listing;
    // closedir will now close the descriptor, so UniqueFd gives it up to avoid a second close.
    copy.release();
    ::rewinddir(stream.get());
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // With limit 2, three names keep two and clear complete; exactly two names leave complete
        // true.
        if (listing.entries.size() == limit) {
            listing.complete = false;
            break;
        }
        listing.entries.push_back({std::string(name), type_of(::dirfd(stream.get()), *entry)});
    }
    return listing;
}

std::optional<std::string> EnvDir::read(std::string_view name, ReadBudget& budget) const {
    // One plain name: a longer path would be looked up through links.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
    const std::filesystem::path file(name);
    auto fd = fs::open_regular_at(fd_.get(), file, path_ / file, O_NOFOLLOW);
    if (!fd) return std::nullopt;
    struct stat st {};
    // The size is checked before reading to refuse a file that cannot fit, and again after, for a
    // file that grew in between.
    if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) > budget.bytes_left) return std::nullopt;
    auto bytes = fs::read_bounded_bytes(std::move(*fd), path_ / file);
    if (!bytes || bytes->size() > budget.bytes_left) return std::nullopt;
    budget.bytes_left -= bytes->size();
    return std::move(*bytes);
}

}  // namespace tarn::install
