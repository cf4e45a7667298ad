// Starting a prepared Command. Everything the child needs is allocated before
// it starts; the child shares the parent's memory until it execs, makes only
// async-signal-safe calls, and an exec failure reaches the parent as the
// child's errno.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "kvo/driver/command.h"
#include "kvo/error.h"
#include "kvo/unique_fd.h"

namespace kvo {

enum class Stdio : std::uint8_t { Null, Pipe, Inherit };

struct StdioSpec {
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
};

// How a reaped child ended (a raw wait status).
class ExitStatus {
public:
    explicit ExitStatus(int raw) : raw_(raw) {}
    // The exit status of a normal exit; absent when a signal ended it.
    std::optional<std::int32_t> code() const;
    // The exit code, or 130 when a signal ended the child (as a shell reports
    // an interrupted command).
    std::int32_t code_or_130() const;

private:
    int raw_;
};

// "Some(3)" for an exit code, "None" for none.
std::string status_text(std::optional<std::int32_t> code);

// A started child process. One that was never waited for is killed and
// reaped when its owner goes away, so no child outlives a failed run.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The parent's ends of the pipes asked for (empty otherwise).
    UniqueFd take_stdin() { return std::move(stdin_); }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Without blocking: the status once the child has ended (usage filled
    // in), nothing while it runs. EINTR is returned to the caller.
    tl::expected<std::optional<ExitStatus>, SysError> try_wait(rusage* usage);
    // Blocks until the child has ended.
    tl::expected<ExitStatus, SysError> wait();
    // Kills and reaps the child now, unless it was reaped already.
    void kill_and_reap();

private:
    friend tl::expected<Child, SysError> spawn(const Command& command, const StdioSpec& stdio);
    friend tl::expected<Child, SysError> spawn_copy(void (*body)(), std::string_view name, const Command& setup,
                                                    const StdioSpec& stdio);
    Child(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
        : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

    pid_t pid_ = -1;
    bool reaped_ = false;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Starts the command. The failure is the operating-system error of the step
// that failed: the PATH lookup, a pipe, fork, or a step in the child up to
// and including exec.
tl::expected<Child, SysError> spawn(const Command& command, const StdioSpec& stdio);

// Starts a copy of this process that runs `body` (which must not return)
// in place of a program, named `name`: set up as spawn sets up a child
// (standard streams, passed descriptors, session, limits, directory; the
// program, arguments and environment of `setup` are not used), with every
// other descriptor closed and the tool's arguments and environment wiped.
// Refused (EBUSY) while this process has another thread: a copy would
// inherit that thread's locks without the thread.
tl::expected<Child, SysError> spawn_copy(void (*body)(), std::string_view name, const Command& setup,
                                         const StdioSpec& stdio);

}  // namespace kvo
