// Guarded file access. tarn runs unconfined while it reads and writes files
// that confined code can plant: a symlink, a fifo that never delivers, a
// device, an absurdly large file. Every read of a file parsed as policy and
// every write into the project goes through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kvo/unique_fd.h"

namespace tarn::fs {

using kvo::UniqueFd;
namespace stdfs = std::filesystem;

// Largest file a guarded read accepts.
inline constexpr uint64_t kMaxRead = 16777216;

// Opens read-only, non-blocking (a fifo never makes the open wait) and
// close-on-exec, plus `extra` flags (O_NOFOLLOW where a symlink is refused).
Result<UniqueFd> open_regular(const stdfs::path& path, int extra);
// The same for `name` inside the open directory `dir`, so that no component
// above it is looked up again; errors name `shown`.
Result<UniqueFd> open_regular_at(int dir, const stdfs::path& name, const stdfs::path& shown, int extra);
// The whole content as UTF-8 text; consumes the descriptor.
Result<std::string> read_bounded(UniqueFd fd, const stdfs::path& path);
// The whole content as bytes, whatever their encoding; consumes the descriptor.
Result<std::string> read_bounded_bytes(UniqueFd fd, const stdfs::path& path);
// open_regular then read_bounded.
Result<std::string> read_regular(const stdfs::path& path, int extra);
TarnError too_large(const stdfs::path& path, uint64_t size);
// The error for a failed open of a file to be written; `err` is an errno.
TarnError symlink_aware(const stdfs::path& path, int err);

// Writes every byte, retrying after signals; false (errno set) on failure.
bool write_all(int fd, std::string_view bytes);

Status write_no_follow(const stdfs::path& path, std::string_view bytes);
// A regular file of at most kMaxRead bytes, to a new file.
Status copy_no_follow(const stdfs::path& source, const stdfs::path& destination);
Status create_dir_all(const stdfs::path& path);
// create_dir_all, then mode 0700. The mode is changed only when it differs:
// a chmod is a metadata write that can wait on the filesystem's journal,
// and most commands find the directory as the last one left it.
Status create_private_dir(const stdfs::path& path);
Status remove_dir_all(const stdfs::path& path);
Result<stdfs::path> canonicalize(const stdfs::path& path);

}  // namespace tarn::fs
