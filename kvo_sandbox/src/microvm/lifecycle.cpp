// Markers and the guard. The marker directory is this user's own (0700,
// checked before use): in a shared temporary directory another user could
// otherwise plant markers, or a link, and steer which VMs get removed.
#include "kvo/microvm/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kvo/unique_fd.h"
#include "microvm/serial.h"
#include "microvm/termination_watch.h"
#include "support/decimal.h"

namespace kvo::microvm {

namespace fs = std::filesystem;

namespace {

fs::path marker_dir() {
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / fmt::format("kvo-msb-live-{}", ::geteuid());
}

// The marker directory, created if need be, when it is a real directory
// that only this user can write; otherwise nothing is marked or reaped.
std::optional<fs::path> own_marker_dir() {
    const auto dir = marker_dir();
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    return dir;
}

// The owner of a marker "kvo-{pid}-{n}".
std::optional<pid_t> marker_owner(std::string_view name) {
    if (!name.starts_with("kvo-")) return std::nullopt;
    name.remove_prefix(4);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || !parse_decimal<std::uint64_t>(name.substr(dash + 1))) return std::nullopt;
    const auto pid = parse_decimal<pid_t>(name.substr(0, dash));
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

// Only "no such process" means gone: a live process of another user
// answers EPERM.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<int> termination_signals(RunMode mode) {
    // A terminal session's Ctrl-C belongs to the command in the VM.
    if (mode == RunMode::Captured) return {SIGTERM, SIGHUP, SIGINT};
    return {SIGTERM, SIGHUP};
}

}  // namespace

fs::path marker_path(const std::string& name) { return marker_dir() / name; }

void reap_orphaned_sandboxes(const std::string& bin) {
    const auto dir = own_marker_dir();
    if (!dir) return;
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        const auto owner = marker_owner(name);
        if (!owner || *owner == ::getpid() || !process_gone(*owner)) continue;
        remove_named(bin, name);
        ::unlink(it->path().c_str());
    }
}

SandboxGuard::SandboxGuard(std::string bin, RunMode mode, PreloadFile preload)
    : bin_(std::move(bin)), name_(serial_name("kvo")), preload_(std::move(preload)) {
    if (const auto dir = own_marker_dir()) {
        const auto marker = *dir / name_;
        if (UniqueFd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)))
            marker_ = marker;
    }
    watch_ = std::make_unique<TerminationWatch>(termination_signals(mode), [this] { remove_named(bin_, name_); });
}

SandboxGuard::~SandboxGuard() {
    const auto caught = watch_->caught();
    watch_.reset();
    remove_named(bin_, name_);
    if (marker_) ::unlink(marker_->c_str());
    preload_.reset();
    // The signal's own handling, now that nothing is left behind.
    if (caught) ::raise(*caught);
}

}  // namespace kvo::microvm
