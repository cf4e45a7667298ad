/*
 * Opens, reads, writes and copies files that confined code may have planted, and turns every
 * failure into a TarnError. Reads go through open_regular_at, where the open flags apply and then
 * fstat must show a regular file, and then through read_bounded_bytes, which caps the content at
 * kMaxRead; read_bounded adds a UTF-8 check. Writes use O_NOFOLLOW, so a symlink shows up as ELOOP
 * and is reported as a refusal with a hint rather than as a plain I/O error. The directory helpers
 * wrap std::filesystem's error_code overloads in the same way.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace tarn::fs {

using kvo::display_path;

namespace {

// Both overloads file the errno under the path, so the message names the file and not the call.
TarnError io_error(const stdfs::path& path, int err) { return TarnError::io(path, SysError::from_errno(err)); }

TarnError io_error(const stdfs::path& path, const std::error_code& ec) {
    return TarnError::io(path, SysError::from_errno(ec.value()));
}

TarnError symlink_refusal(const stdfs::path& path, std::string why) {
    auto shown = display_path(path);
    return TarnError::refused(fmt::format("{} is a symbolic link", shown), std::move(why),
                              fmt::format("replace {} with a regular file", shown));
}

}  // namespace

Result<UniqueFd> open_regular(const stdfs::path& path, int extra) { return open_regular_at(AT_FDCWD, path, path, extra); }

Result<UniqueFd> open_regular_at(int dir, const stdfs::path& name, const stdfs::path& path, int extra) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra));
    if (!fd) {
        int err = errno;
        // ELOOP means a symlink only when O_NOFOLLOW was asked for; otherwise it is a real loop of
        // links and falls through to an I/O error.
        if (err == ELOOP && (extra & O_NOFOLLOW))
            return fail(symlink_refusal(
                path,
                "tarn will not read a file it parses as policy through a symlink: code running under tarn "
                "can create one, and tarn reads this file unconfined — so the link would make tarn open "
                "something elsewhere on your disk and quote it back in an error message."));
        return fail(io_error(path, err));
    }
    struct stat st {};
    // The open succeeds on a fifo or a directory, so the type is checked on the descriptor itself,
    // not by a second lookup of the name.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        auto shown = display_path(path);
        return fail(TarnError::refused(
            fmt::format("{} is not a regular file", shown),
            "tarn reads this file unconfined, and code running under tarn can create anything here — a "
            "fifo that never delivers, a device, a directory. Only a regular file is read.",
            fmt::format("replace {} with a regular file", shown)));
    }
    return fd;
}

TarnError too_large(const stdfs::path& path, uint64_t size) {
    auto shown = display_path(path);
    // The size is floored to whole MiB: 17825792 bytes shows as 17 MiB.
    return TarnError::refused(
        fmt::format("{} is {} MiB, which is too large to be a real one", shown, size / 1048576),
        "tarn parses this file on every command, and it lives somewhere code running under tarn can "
        "write — so an implausible size is refused rather than loaded.",
        fmt::format("inspect {} and replace it with the file you meant", shown));
}

Result<std::string> read_regular(const stdfs::path& path, int extra) {
    auto fd = open_regular(path, extra);
    if (!fd) return fail(fd.error());
    return read_bounded(std::move(*fd), path);
}

Result<std::string> read_bounded(UniqueFd fd, const stdfs::path& path) {
    auto text = read_bounded_bytes(std::move(fd), path);
    if (text && !kvo::is_valid_utf8(*text))
        return fail(TarnError::io(path, SysError::from_message("stream did not contain valid UTF-8")));
    return text;
}

Result<std::string> read_bounded_bytes(UniqueFd fd, const stdfs::path& path) {
    struct stat st {};
    // The stat size gives only a quick refusal. A failed fstat, or a size that grows during
    // reading, is still caught by the loop below.
    if (::fstat(fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxRead)
        return fail(too_large(path, static_cast<uint64_t>(st.st_size)));

    std::string text;
    char buf[65536];
    // Reading continues until the text passes kMaxRead, so at most one 64 KiB chunk beyond the cap
    // is held before the refusal.
    while (text.size() <= kMaxRead) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(path, errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    // A file of exactly kMaxRead bytes is accepted; one byte more is refused.
    if (text.size() > kMaxRead) return fail(too_large(path, text.size()));
    return text;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// For a write opened with O_NOFOLLOW, ELOOP means the last component is a symlink, so it becomes a
// refusal with a hint.
TarnError symlink_aware(const stdfs::path& path, int err) {
    if (err == ELOOP)
        return symlink_refusal(
            path,
            "tarn will not write through a symlink in your project: code running under tarn can create "
            "one, which would turn this write into a write somewhere else on your disk.");
    return io_error(path, err);
}

Status write_no_follow(const stdfs::path& path, std::string_view bytes) {
    // Non-blocking, so a fifo planted in the project cannot hang tarn (with
    // no reader the open fails); anything but a regular file is refused.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return fail(symlink_aware(path, errno));
    struct stat st {};
    // Any other file type that opened, such as a fifo that has a reader, is reported as EINVAL.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(io_error(path, EINVAL));
    // Clearing the status flags drops O_NONBLOCK, so the regular file gets ordinary blocking
    // writes; errno from either call goes into the error.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0 || !write_all(fd.get(), bytes)) return fail(io_error(path, errno));
    return {};
}

namespace {

Status copy_bounded(int in, int out, const stdfs::path& source, const stdfs::path& destination) {
    char buf[65536];
    uint64_t copied = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A read failure is filed under the destination path, the same as a write failure.
            return fail(io_error(destination, errno));
        }
        if (n == 0) return {};
        copied += static_cast<uint64_t>(n);
        // The count is checked before the write, so a source that grows past kMaxRead never puts
        // more than kMaxRead bytes into the destination.
        if (copied > kMaxRead) return fail(too_large(source, copied));
        if (!write_all(out, std::string_view(buf, static_cast<size_t>(n)))) return fail(io_error(destination, errno));
    }
}

}  // namespace

Status copy_no_follow(const stdfs::path& source, const stdfs::path& destination) {
    auto in = open_regular(source, O_NOFOLLOW);
    if (!in) return fail(in.error());
    // The source may be a sparse file that claims any size: bounded like
    // every read of a file that code under tarn can write.
    struct stat st {};
    if (::fstat(in->get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxRead)
        return fail(too_large(source, static_cast<uint64_t>(st.st_size)));
    // Create-new never follows a link at the destination: an existing link
    // is "exists", not a write through it.
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Because of O_EXCL, an existing destination fails with EEXIST, which is reported as an I/O
    // error.
    if (!out) return fail(symlink_aware(destination, errno));
    auto copied = copy_bounded(in->get(), out.get(), source, destination);
    if (!copied) {
        // Half a file must not stand in for the whole one.
        std::error_code ignored;
        // Removal errors are ignored so that the copy's own error is the one returned.
        stdfs::remove(destination, ignored);
    }
    return copied;
}

Status create_dir_all(const stdfs::path& path) {
    std::error_code ec;
    stdfs::create_directories(path, ec);
    if (ec) return fail(io_error(path, ec));
    return {};
}

Status create_private_dir(const stdfs::path& path) {
    if (auto made = create_dir_all(path); !made) return made;
    struct stat st {};
    // The 07777 mask includes the setuid, setgid and sticky bits, so only an exact 0700 skips the
    // chmod; a failed stat just leads to the chmod.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700) return {};
    if (::chmod(path.c_str(), 0700) != 0) return fail(io_error(path, errno));
    return {};
}

Status remove_dir_all(const stdfs::path& path) {
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec) return fail(io_error(path, ec));
    return {};
}

Result<stdfs::path> canonicalize(const stdfs::path& path) {
    std::error_code ec;
    auto canonical = stdfs::canonical(path, ec);
    if (ec) return fail(io_error(path, ec));
    return canonical;
}

}  // namespace tarn::fs
