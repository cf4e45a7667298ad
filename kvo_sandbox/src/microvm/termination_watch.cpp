/*
 * Turns each caught signal into one byte written to a pipe, and a thread reads those bytes and
 * runs the callback for the first nonzero one. A global holds the write end of the innermost
 * watch's pipe. The constructor swaps its own write end into that global, and restore puts the
 * previous one back, so watches nest. The destructor restores the handlers first, then writes a
 * zero byte to stop the thread and joins it.
 */
#include "microvm/termination_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kvo::microvm {

namespace {

// The write end of the innermost watch's pipe; -1 when none is active.
std::atomic<int> g_signal_pipe{-1};

// Runs inside the signal handler, so it does only one write, saving and restoring errno so the
// interrupted code keeps its own value.
extern "C" void note_signal(int sig) {
    const int saved = errno;
    const int fd = g_signal_pipe.load();
    const auto byte = static_cast<unsigned char>(sig);
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

}  // namespace

TerminationWatch::TerminationWatch(const std::vector<int>& signals, std::function<void()> on_signal) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
    // A flood of signals must never block the handler.
    ::fcntl(write_.get(), F_SETFL, O_NONBLOCK);
    // The global pipe and the handlers are installed only after the thread has started, so a
    // failed start leaves every signal with its old handling.
    try {
        thread_ = std::jthread([this, on_signal = std::move(on_signal)] { watch(on_signal); });
    } catch (const std::system_error&) {
        return;
    }
    previous_fd_ = g_signal_pipe.exchange(write_.get());
    struct sigaction caught {};
    caught.sa_handler = note_signal;
    sigemptyset(&caught.sa_mask);
    caught.sa_flags = SA_RESTART;
    for (int sig : signals) {
        struct sigaction old {};
        // Only handlers that were actually replaced are saved, so restore touches no other signal.
        if (::sigaction(sig, &caught, &old) == 0) saved_.emplace_back(sig, old);
    }
}

TerminationWatch::~TerminationWatch() {
    restore();
    if (!thread_.joinable()) return;
    const unsigned char stop = 0;
    (void)!::write(write_.get(), &stop, 1);
    thread_.join();
}

std::optional<int> TerminationWatch::caught() const {
    const int sig = caught_.load();
    if (sig == 0) return std::nullopt;
    return sig;
}

void TerminationWatch::watch(std::function<void()> on_signal) {
    while (true) {
        unsigned char byte = 0;
        const ssize_t got = ::read(read_.get(), &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        // A zero byte is the destructor's stop request; end of file or any other read error also
        // ends the thread.
        if (got != 1 || byte == 0) return;
        int none = 0;
        // The swap succeeds only while caught_ is still 0, so only the first signal runs on_signal
        // and later ones are read and dropped.
        if (caught_.compare_exchange_strong(none, byte)) on_signal();
    }
}

void TerminationWatch::restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
    saved_.clear();
    if (thread_.joinable()) g_signal_pipe.store(previous_fd_);
}

}  // namespace kvo::microvm
