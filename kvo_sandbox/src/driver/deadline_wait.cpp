// Captured runs: the child is polled at least every 25 ms, its whole process group is
// killed at the deadline, and both output pipes are drained concurrently so
// a chatty command never blocks on a full pipe. Each stream keeps only its
// two ends: what a box prints must not decide how much memory the host uses.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kvo/driver/run_driver.h"
#include "kvo/driver/spawn.h"
#include "support/metadata_failure.h"

namespace kvo {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(25);

constexpr std::size_t kReadChunk = 65536;

// The two ends of one output stream and a count of what lay between, so a
// command that prints without end costs the host bounded memory. The tail
// may grow to twice the edge before its front is cut away, which keeps the
// copying linear in what is read.
class StreamEdges {
public:
    void append(std::string_view bytes) {
        const auto to_head = std::min(bytes.size(), kCapturedEdgeBytes - head_.size());
        head_.append(bytes.substr(0, to_head));
        tail_.append(bytes.substr(to_head));
        if (tail_.size() > 2 * kCapturedEdgeBytes) keep_last_edge();
    }

    // The head then the tail into `kept`; the bytes between into `dropped`.
    void finish(std::string& kept, std::uint64_t& dropped) {
        keep_last_edge();
        head_ += tail_;
        kept = std::move(head_);
        dropped = dropped_;
    }

private:
    // Only bytes past a full head reach the tail, so whenever anything is
    // dropped the head holds exactly the edge.
    void keep_last_edge() {
        if (tail_.size() <= kCapturedEdgeBytes) return;
        const auto excess = tail_.size() - kCapturedEdgeBytes;
        tail_.erase(0, excess);
        dropped_ += excess;
    }

    std::string head_;
    std::string tail_;
    std::uint64_t dropped_ = 0;
};

// Reads to the end, so the child never blocks on a full pipe; a read error
// ends the stream with what was read. A drain that fails keeps nothing, and
// closing the pipe then makes the child's writes fail rather than block.
void drain(UniqueFd fd, std::string& kept, std::uint64_t& dropped) noexcept {
    try {
        StreamEdges edges;
        char buf[kReadChunk];
        while (true) {
            const ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) edges.append(std::string_view(buf, static_cast<std::size_t>(got)));
            else if (got == 0 || errno != EINTR) break;
        }
        edges.finish(kept, dropped);
    } catch (...) {
        // Out of memory: `kept` and `dropped` were never written.
    }
}

// No deadline when start + wall does not fit the clock.
std::optional<Clock::time_point> deadline_after(Clock::time_point start, std::uint64_t wall_secs) {
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count();
    if (wall_secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return start + std::chrono::seconds(static_cast<std::int64_t>(wall_secs));
}

void write_pid_file(const std::filesystem::path& path, pid_t pid) {
    std::ofstream out(path, std::ios::trunc);
    out << pid;
}

void kill_group(pid_t pid) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

std::uint64_t cpu_ms(const rusage& usage) {
    const auto ms = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_usec) / 1000;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Linux reports the peak resident size in KiB already; macOS in bytes.
std::uint64_t peak_rss_kib(const rusage& usage) {
    const auto peak = static_cast<std::uint64_t>(usage.ru_maxrss);
#if defined(__APPLE__)
    return peak / 1024;
#else
    return peak;
#endif
}

struct Reaped {
    std::optional<ExitStatus> status;
    std::optional<rusage> usage;
    bool timed_out = false;
};

// Polls until the child is reaped, killing its group once the deadline has
// passed (and again every poll until it is gone).
// Waits up to one poll interval, waking as soon as the child ends: a
// pidfd becomes readable then. Without one, the plain sleep.
void await_exit(const UniqueFd& pidfd) {
    if (pidfd) {
        pollfd pfd{pidfd.get(), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(kPollInterval.count()));
    } else {
        std::this_thread::sleep_for(kPollInterval);
    }
}

KvoResult<Reaped> poll_until_reaped(Child& child, std::optional<Clock::time_point> deadline) {
    Reaped reaped;
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    while (true) {
        rusage usage{};
        const auto polled = child.try_wait(&usage);
        if (polled && *polled) {
            reaped.status = **polled;
            reaped.usage = usage;
            return reaped;
        }
        if (!polled && polled.error().code() == EINTR) continue;
        if (!polled) {
            const auto status = child.wait();
            if (!status) return tl::unexpected(KvoError::io(status.error()));
            reaped.status = *status;
            return reaped;
        }
        if (deadline && Clock::now() >= *deadline) {
            kill_group(child.pid());
            reaped.timed_out = true;
        }
        await_exit(pidfd);
    }
}

}  // namespace

KvoResult<ExecOutcome> wait_with_deadline(const Command& command, std::uint64_t wall_secs,
                                          const std::vector<std::string>& argv,
                                          const std::optional<std::filesystem::path>& pid_file) {
    const auto start = Clock::now();
    auto child = spawn(command, StdioSpec{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
    if (!child)
        return metadata_failure(
            fmt::format("failed to run `{}`: {}", fmt::join(argv, " "), child.error().display()));
    if (pid_file) write_pid_file(*pid_file, child->pid());
    return wait_captured(*child, child->take_stdout(), child->take_stderr(), wall_secs, start);
}

KvoResult<ExecOutcome> wait_captured(Child& child, UniqueFd out, UniqueFd err, std::uint64_t wall_secs,
                                     std::chrono::steady_clock::time_point start) {
    ExecOutcome outcome;
    std::jthread out_drain;
    std::jthread err_drain;
    // On an early return the child is killed and reaped before the drains
    // are joined, so that they see their pipes close.
    struct KillFirst {
        Child& child;
        ~KillFirst() { child.kill_and_reap(); }
    } const kill_first{child};
    try {
        out_drain = std::jthread(drain, std::move(out), std::ref(outcome.stdout_bytes), std::ref(outcome.stdout_dropped));
        err_drain = std::jthread(drain, std::move(err), std::ref(outcome.stderr_bytes), std::ref(outcome.stderr_dropped));
    } catch (const std::system_error& e) {
        return tl::unexpected(KvoError::io(SysError::from_errno(e.code().value())));
    }

    const auto reaped = poll_until_reaped(child, deadline_after(start, wall_secs));
    if (!reaped) return tl::unexpected(reaped.error());
    out_drain.join();
    err_drain.join();

    outcome.exit_code = reaped->status->code();
    outcome.timed_out = reaped->timed_out;
    if (reaped->usage) {
        outcome.cpu_ms = cpu_ms(*reaped->usage);
        outcome.max_rss_kb = peak_rss_kib(*reaped->usage);
    }
    outcome.wall_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return outcome;
}

}  // namespace kvo
