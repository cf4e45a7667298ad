// Reading and updating a project's state.json.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/fs.h"
#include "kvo/unique_fd.h"
#include "project/project.h"
#include "base/util.h"

namespace tarn {

namespace {

// An exclusive advisory lock on the state directory's lock file, released
// when dropped. When the lock file cannot be opened the update goes on
// without mutual exclusion rather than failing.
class StateLock {
public:
    explicit StateLock(const stdfs::path& state_dir)
        : fd_(::open((state_dir / ".state.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) {
        if (!fd_) return;
        while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

private:
    kvo::UniqueFd fd_;
};

// The stored record, when there is a usable one. Guarded like a policy
// file: a planted fifo or link must not hang or redirect the read.
std::optional<State> stored_state(const stdfs::path& state_dir) {
    const auto path = state_dir / "state.json";
    auto fd = fs::open_regular(path, O_NOFOLLOW);
    if (!fd) return std::nullopt;
    auto text = fs::read_bounded(std::move(*fd), path);
    if (!text) return std::nullopt;
    return State::parse(*text);
}

}  // namespace

State Project::load_state() const {
    // Anything unusable reads as a fresh record.
    return stored_state(state_dir).value_or(State::fresh(kvo::display_path(root)));
}

Status Project::save_state(const State& state) const {
    auto bytes = state.serialize();
    if (!bytes) return fail(bytes.error());
    return write_atomic(state_dir / "state.json", *bytes);
}

Status Project::update_state(const std::function<void(State&)>& change) const {
    StateLock lock(state_dir);
    const auto stored = stored_state(state_dir);
    State state = stored.value_or(State::fresh(kvo::display_path(root)));
    change(state);
    // Unchanged: no rewrite, and no flush to disk on every command.
    if (stored && *stored == state) return {};
    return save_state(state);
}

std::optional<bool> Project::lock_is_current(const State& state) const {
    auto hash = util::sha256_file(root / "uv.lock");
    if (!hash || !state.lock_hash) return std::nullopt;
    return *hash == *state.lock_hash;
}

}  // namespace tarn
