#include "kvo/driver/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kvo {

namespace fs = std::filesystem;

std::optional<std::int32_t> ExitStatus::code() const {
    if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
    return std::nullopt;
}

std::int32_t ExitStatus::code_or_130() const { return code().value_or(130); }

std::string status_text(std::optional<std::int32_t> code) {
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

tl::expected<std::optional<ExitStatus>, SysError> Child::try_wait(rusage* usage) {
    int status = 0;
    const pid_t done = ::wait4(pid_, &status, WNOHANG, usage);
    if (done < 0) {
        // Someone else reaped it: its pid may already name another process.
        if (errno == ECHILD) reaped_ = true;
        return tl::unexpected(SysError::last());
    }
    if (done == 0) return std::optional<ExitStatus>();
    reaped_ = true;
    return std::optional<ExitStatus>(ExitStatus(status));
}

tl::expected<ExitStatus, SysError> Child::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) reaped_ = true;
        return tl::unexpected(SysError::last());
    }
    reaped_ = true;
    return ExitStatus(status);
}

namespace {

// A descriptor the child receives under another number. `temp` is the
// child's interim copy above every number in play, so that no move
// overwrites a descriptor another move still needs.
struct Remap {
    int from;
    int to;
    int temp = -1;
};

// Everything the child uses, allocated before it starts. The child shares
// this memory; `failure` is how an errno comes back.
struct ChildPlan {
    const char* program = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* cwd = nullptr;
    bool new_session = false;
    const std::vector<std::pair<int, rlim_t>>* rlimits = nullptr;
    std::vector<Remap> remaps;
    int floor = 3;
    sigset_t empty_mask{};
    int failure = 0;
};

// The child's own stack, with a guard page below it.
class ChildStack {
public:
    ChildStack() : base_(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {
        if (base_ != MAP_FAILED && ::mprotect(base_, kGuard, PROT_NONE) != 0) release();
    }
    ~ChildStack() { release(); }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;

    bool ok() const { return base_ != MAP_FAILED; }
    void* top() const { return static_cast<char*>(base_) + kSize; }

private:
    static constexpr std::size_t kSize = 128 * 1024;
    static constexpr std::size_t kGuard = 4096;

    void release() {
        if (base_ != MAP_FAILED) ::munmap(base_, kSize);
        base_ = MAP_FAILED;
    }

    void* base_;
};

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    // execve takes char* const[] but does not write through it.
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

std::string_view search_path(const std::vector<std::string>& env) {
    for (const std::string_view entry : env)
        if (entry.starts_with("PATH=")) return entry.substr(5);
    return "/usr/bin:/bin";
}

bool is_executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The lookup happens here, before fork, so the child only calls execve. An
// empty PATH entry (the current directory) is not searched.
tl::expected<fs::path, SysError> resolve_program(const Command& command) {
    const std::string& program = command.program.native();
    if (program.empty()) return tl::unexpected(SysError::from_errno(ENOENT));
    if (program.find('/') != std::string::npos) return command.program;
    bool denied = false;
    std::string_view rest = search_path(command.env);
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / program;
            if (is_executable_file(candidate)) return candidate;
            denied = denied || ::access(candidate.c_str(), F_OK) == 0;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return tl::unexpected(SysError::from_errno(denied ? EACCES : ENOENT));
}

// The child's end of one standard stream, and the parent's end of a pipe.
tl::expected<void, SysError> plumb(Stdio kind, int target, std::vector<UniqueFd>& child_ends,
                                   std::vector<Remap>& remaps, UniqueFd& parent_end) {
    UniqueFd child_end;
    switch (kind) {
        case Stdio::Inherit: return {};
        case Stdio::Null: child_end.reset(::open("/dev/null", O_RDWR | O_CLOEXEC)); break;
        case Stdio::Pipe: {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return tl::unexpected(SysError::last());
            UniqueFd read_end(fds[0]);
            UniqueFd write_end(fds[1]);
            const bool child_reads = target == STDIN_FILENO;
            child_end = child_reads ? std::move(read_end) : std::move(write_end);
            parent_end = child_reads ? std::move(write_end) : std::move(read_end);
            break;
        }
    }
    if (!child_end) return tl::unexpected(SysError::last());
    remaps.push_back({child_end.get(), target});
    child_ends.push_back(std::move(child_end));
    return {};
}

// The child runs on a stack of its own, which the address sanitizer would
// take for a corrupted one of the parent's thread.
#define KVO_CHILD_CODE __attribute__((no_sanitize("address")))

[[noreturn]] KVO_CHILD_CODE void child_fail(ChildPlan& plan) {
    plan.failure = errno != 0 ? errno : EINVAL;
    ::_exit(127);
}

// A handler of the parent's must not run in the child, which shares its
// memory: every caught signal goes back to its default before the mask
// (everything blocked, around the clone) is lifted.
KVO_CHILD_CODE void reset_caught_signals() {
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) != 0) continue;
        if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
        action = {};
        action.sa_handler = SIG_DFL;
        ::sigaction(sig, &action, nullptr);
    }
}

// The child's set-up before it execs (or, a copy, runs its body):
// async-signal-safe calls only, no allocation, and nothing of the parent's
// memory written but the plan.
KVO_CHILD_CODE void set_up_child(ChildPlan& plan) {
    reset_caught_signals();
    if (::sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr) != 0) child_fail(plan);
    // An ignored SIGPIPE would survive exec and change how the command
    // reacts to a closed pipe.
    if (::signal(SIGPIPE, SIG_DFL) == SIG_ERR) child_fail(plan);
    // Descriptors the process inherited without close-on-exec must not reach
    // the command; only the ones it is given below do.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(plan);
    for (auto& remap : plan.remaps)
        if ((remap.temp = ::fcntl(remap.from, F_DUPFD_CLOEXEC, plan.floor)) < 0) child_fail(plan);
    for (const auto& remap : plan.remaps)
        if (::dup2(remap.temp, remap.to) < 0) child_fail(plan);
    if (plan.new_session && ::setsid() < 0) child_fail(plan);
    for (const auto& [resource, limit] : *plan.rlimits) {
        const rlimit both{limit, limit};
        if (::setrlimit(resource, &both) != 0) child_fail(plan);
    }
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) child_fail(plan);
}

[[noreturn]] KVO_CHILD_CODE void run_child(ChildPlan& plan) {
    set_up_child(plan);
    ::execve(plan.program, plan.argv.data(), plan.envp.data());
    child_fail(plan);
}

KVO_CHILD_CODE int start_child(void* plan) { run_child(*static_cast<ChildPlan*>(plan)); }

// Starts the child in the parent's memory, suspending the calling thread
// until the child has exec'd or failed (CLONE_VM | CLONE_VFORK): no page
// tables are copied and the parent's pages stay writable, so a start costs
// the tool microseconds, not a copy of its whole address space.
tl::expected<pid_t, SysError> clone_child(ChildPlan& plan) {
    ChildStack stack;
    if (!stack.ok()) return tl::unexpected(SysError::last());
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::clone(start_child, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return tl::unexpected(SysError::from_errno(err));
    return pid;
}

int floor_above(const std::vector<Remap>& remaps) {
    int highest = STDERR_FILENO;
    for (const auto& remap : remaps) highest = std::max({highest, remap.from, remap.to});
    return highest + 1;
}

// The standard streams asked for and the passed descriptors, in the plan;
// the parent's ends of the pipes and, until the child has started, its ends.
struct Plumbing {
    std::vector<UniqueFd> child_ends;
    UniqueFd in;
    UniqueFd out;
    UniqueFd err;
};

tl::expected<Plumbing, SysError> plumb_all(const Command& command, const StdioSpec& stdio, ChildPlan& plan) {
    Plumbing plumbing;
    for (const auto& [kind, target, parent_end] :
         {std::tuple{stdio.in, STDIN_FILENO, &plumbing.in}, std::tuple{stdio.out, STDOUT_FILENO, &plumbing.out},
          std::tuple{stdio.err, STDERR_FILENO, &plumbing.err}})
        if (auto ok = plumb(kind, target, plumbing.child_ends, plan.remaps, *parent_end); !ok)
            return tl::unexpected(ok.error());
    for (const auto& [from, to] : command.pass_fds) plan.remaps.push_back({from, to});
    plan.floor = floor_above(plan.remaps);
    plan.new_session = command.new_session;
    plan.rlimits = &command.rlimits;
    plan.cwd = command.cwd ? command.cwd->c_str() : nullptr;
    sigemptyset(&plan.empty_mask);
    return plumbing;
}

// A copy of this process shares every thread's locks as they were, held
// or not, but none of the threads: only a process without another thread
// may be copied. A task directory links one entry per thread beside "."
// and "..".
bool has_other_threads() {
    struct stat st {};
    return ::stat("/proc/self/task", &st) != 0 || st.st_nlink != 3;
}

// A copy never execs, so close-on-exec closes nothing: every descriptor it
// was not given (inherited ones, the interim copies) is closed here.
void close_all_but_given(const ChildPlan& plan) {
    for (int fd = STDERR_FILENO + 1; fd < plan.floor; ++fd)
        if (std::none_of(plan.remaps.begin(), plan.remaps.end(), [fd](const Remap& r) { return r.to == fd; }))
            ::close(fd);
    ::close_range(static_cast<unsigned>(plan.floor), ~0U, 0);
}

// A new process starts queued on its parent's CPU and waits there until
// the parent sleeps; an exec would have moved it to an idle CPU, a copy
// stays. A copy works beside its parent, so it is moved off the CPU this
// thread runs on, and the restriction that moved it is lifted again at once:
// a process is not moved off a CPU it may still use.
void move_off_this_cpu(pid_t pid) {
    const int cpu = ::sched_getcpu();
    cpu_set_t allowed;
    if (cpu < 0 || ::sched_getaffinity(pid, sizeof allowed, &allowed) != 0) return;
    cpu_set_t others = allowed;
    CPU_CLR(cpu, &others);
    if (CPU_COUNT(&others) == 0) return;
    if (::sched_setaffinity(pid, sizeof others, &others) == 0) ::sched_setaffinity(pid, sizeof allowed, &allowed);
}

// Where exec put this process's arguments and environment strings: fields
// 48 to 51 of /proc/self/stat, counted from the state (field 3) that
// follows the last ')' (the name before it may hold anything).
std::optional<std::array<std::uintptr_t, 4>> exec_strings() {
    const UniqueFd stat(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
    char buf[4096];
    const ssize_t n = stat ? ::read(stat.get(), buf, sizeof buf - 1) : -1;
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    const char* at = std::strrchr(buf, ')');
    if (at == nullptr) return std::nullopt;
    std::array<std::uintptr_t, 4> bounds{};
    for (int field = 2; field < 51; ++field) {
        at = std::strchr(at + 1, ' ');
        if (at == nullptr) return std::nullopt;
        if (field >= 47) bounds[static_cast<size_t>(field - 47)] = std::strtoull(at + 1, nullptr, 10);
    }
    return bounds;
}

// The copy's arguments and environment are the tool's, and /proc shows
// them as its command line and environment: they are wiped, not just
// dropped, and the command line is `name`. Strings the tool set later
// live elsewhere and are wiped through `environ`.
void wipe_tool_strings(std::string_view name) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        ::explicit_bzero(*entry, std::strlen(*entry));
    ::clearenv();
    const auto bounds = exec_strings();
    if (!bounds) return;
    const auto [arg_start, arg_end, env_start, env_end] = *bounds;
    for (const auto& [start, end] : {std::pair{arg_start, arg_end}, std::pair{env_start, env_end}})
        if (start != 0 && end > start) ::explicit_bzero(reinterpret_cast<void*>(start), end - start);
    if (arg_start != 0 && arg_end - arg_start > name.size()) name.copy(reinterpret_cast<char*>(arg_start), name.size());
    ::prctl(PR_SET_NAME, std::string(name).c_str());
}

}  // namespace

tl::expected<Child, SysError> spawn(const Command& command, const StdioSpec& stdio) {
    if (command.argv.empty()) return tl::unexpected(SysError::from_errno(EINVAL));
    const auto program = resolve_program(command);
    if (!program) return tl::unexpected(program.error());

    ChildPlan plan;
    plan.program = program->c_str();
    plan.argv = c_strings(command.argv);
    plan.envp = c_strings(command.env);
    auto plumbing = plumb_all(command, stdio, plan);
    if (!plumbing) return tl::unexpected(plumbing.error());

    const auto pid = clone_child(plan);
    if (!pid) return tl::unexpected(pid.error());
    Child child(*pid, std::move(plumbing->in), std::move(plumbing->out), std::move(plumbing->err));
    if (plan.failure != 0) {
        static_cast<void>(child.wait());
        return tl::unexpected(SysError::from_errno(plan.failure));
    }
    return child;
}

tl::expected<Child, SysError> spawn_copy(void (*body)(), std::string_view name, const Command& setup,
                                         const StdioSpec& stdio) {
    if (has_other_threads()) return tl::unexpected(SysError::from_errno(EBUSY));
    ChildPlan plan;
    auto plumbing = plumb_all(setup, stdio, plan);
    if (!plumbing) return tl::unexpected(plumbing.error());

    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
        set_up_child(plan);
        close_all_but_given(plan);
        wipe_tool_strings(name);
        body();
        ::_exit(127);
    }
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return tl::unexpected(SysError::from_errno(err));
    move_off_this_cpu(pid);
    return Child(pid, std::move(plumbing->in), std::move(plumbing->out), std::move(plumbing->err));
}

}  // namespace kvo
