// Command extractors: `sh -c` on the host in a session of its own, its output
// capped and its time bounded. The bound covers the end of the output as well
// as the exit, so a background process that keeps the pipe open cannot stall
// the run; at the limit the whole process group is killed.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kvo/secrets/broker.h"
#include "kvo/driver/spawn.h"
#include "support/metadata_failure.h"

extern char** environ;

namespace kvo::secrets_broker {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(25);
constexpr std::size_t kReadChunk = 8192;

struct Captured {
    std::string bytes;
    std::size_t total = 0;  // everything read, kept or not
    std::atomic<bool> ended{false};
};

// Keeps output while at most the cap has been collected and drains the rest,
// so the command never blocks on a full pipe. It wakes every poll interval to
// honour a stop: a writer that left the process group could otherwise hold
// the pipe open for ever. `out.bytes` has room for the cap plus one chunk.
void read_capped(std::stop_token stop, UniqueFd fd, Captured& out) noexcept {
    char buf[kReadChunk];
    pollfd ready{fd.get(), POLLIN, 0};
    while (!stop.stop_requested()) {
        const int polled = ::poll(&ready, 1, static_cast<int>(kPollInterval.count()));
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
        if (polled < 0) break;
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (out.total <= kCommandOutputCap) out.bytes.append(buf, static_cast<std::size_t>(got));
        out.total += static_cast<std::size_t>(got);
    }
    out.ended = true;
}

// Whether the child has ended, without reaping it: while it is unreaped its
// pid still names its process group, so a group kill cannot reach another.
tl::expected<bool, SysError> has_ended(pid_t pid) {
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
        if (errno != EINTR) return tl::unexpected(SysError::last());
    }
}

// The extractor runs as the user on the host and sees the host's environment
// (a password manager's session variables, for one).
Command shell_command(std::string_view command) {
    Command cmd;
    cmd.program = "sh";
    cmd.argv = {"sh", "-c", std::string(command)};
    for (char** entry = environ; *entry != nullptr; ++entry) cmd.env.emplace_back(*entry);
    cmd.new_session = true;
    return cmd;
}

std::string exit_text(const ExitStatus& status) {
    const auto code = status.code();
    return code ? std::to_string(*code) : std::string("signal");
}

}  // namespace

KvoResult<std::string> run_command_bounded(std::string_view name, std::string_view command) {
    const auto deadline = Clock::now() + kCommandTimeLimit;
    const auto failure = [&](std::string_view what) {
        return metadata_failure(fmt::format("secret grant '{}': command extractor {} (fail-closed)", name, what));
    };
    Captured captured;
    captured.bytes.reserve(kCommandOutputCap + kReadChunk);
    auto child = spawn(shell_command(command), StdioSpec{Stdio::Null, Stdio::Pipe, Stdio::Null});
    if (!child) return failure("failed to spawn: " + child.error().display());
    // Destroyed before the child: stopped and joined, then the child is
    // killed and reaped if it has not been.
    std::jthread reader;
    try {
        reader = std::jthread(read_capped, child->take_stdout(), std::ref(captured));
    } catch (const std::system_error& e) {
        return failure("failed to spawn: " + SysError::from_errno(e.code().value()).display());
    }

    while (true) {
        const auto ended = has_ended(child->pid());
        if (!ended) return failure("wait failed: " + ended.error().display());
        if (*ended && captured.ended) break;
        if (Clock::now() >= deadline) {
            ::kill(-child->pid(), SIGKILL);
            return failure(fmt::format("exceeded {}s", kCommandTimeLimit.count()));
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    reader.join();
    const auto status = child->wait();
    if (!status) return failure("wait failed: " + status.error().display());
    if (captured.total > kCommandOutputCap)
        return failure(fmt::format("produced more than {} bytes", kCommandOutputCap));
    if (status->code() != 0) return failure("exited " + exit_text(*status));
    return std::move(captured.bytes);
}

}  // namespace kvo::secrets_broker
