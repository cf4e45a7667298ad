#include "exec/stderr_tee.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

#include "exec/cut_edges.h"
#include "kvo/error.h"

namespace tarn::exec {

namespace {

constexpr int kPollMs = 100;
constexpr std::size_t kChunk = 8192;

void flush_stderr() {
    std::cerr.flush();
    std::fflush(stderr);
}

int dup2_retrying(int from, int to) {
    int rc = 0;
    do rc = ::dup2(from, to);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Partial writes are retried while they make progress; a failing terminal
// only loses the live copy, never the capture.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

StderrTee::StderrTee() {
    flush_stderr();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    kvo::UniqueFd read_end(fds[0]);
    const kvo::UniqueFd write_end(fds[1]);  // the spare, closed once it sits at 2
    kvo::UniqueFd original(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!original) return;
    if (dup2_retrying(write_end.get(), STDERR_FILENO) < 0) return;
    original_ = std::move(original);
    try {
        reader_ = std::thread(&StderrTee::read_loop, this, std::move(read_end));
    } catch (const std::system_error&) {
        dup2_retrying(original_.get(), STDERR_FILENO);
        original_.reset();
    }
}

StderrTee::~StderrTee() { finish(); }

std::string StderrTee::finish(const std::vector<std::string>& brokered) {
    if (!active()) return {};
    flush_stderr();
    // Closes the write end held at 2: once the command's copies are gone
    // too, the reader sees end of file after draining what is left.
    dup2_retrying(original_.get(), STDERR_FILENO);
    stop_.store(true);
    reader_.join();
    // Closed only now: the reader wrote to it until it was joined.
    original_.reset();
    if (kept_.size() > kTeeKeep) keep_last(kTeeKeep);
    if (!cut_) return kvo::lossy_utf8(kept_);
    return kvo::lossy_utf8(drop_fragment_after_cut(kept_, brokered));
}

void StderrTee::keep_last(std::size_t bytes) {
    kept_.erase(0, kept_.size() - bytes);
    cut_ = true;
}

void StderrTee::read_loop(kvo::UniqueFd pipe) {
    char chunk[kChunk];
    for (;;) {
        pollfd waiting{pipe.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kPollMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        // A background child may keep the pipe open forever: the stop
        // request is honoured at the first quiet poll.
        if (ready == 0) {
            if (stop_.load()) return;
            continue;
        }
        const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const auto size = static_cast<std::size_t>(n);
        write_all(original_.get(), chunk, size);
        kept_.append(chunk, size);
        // Trimmed in batches so a chatty command costs linear time.
        if (kept_.size() > 2 * kTeeKeep) keep_last(kTeeKeep);
    }
}

}  // namespace tarn::exec
