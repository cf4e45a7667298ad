// Tries one thing a confined program must not be able to do (or, as a
// control, one it may) and says how it went: "ok" and status 0, or
// "errno N" and status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Status 0 means the attempt worked and 1 means it failed. main's 2 is kept apart for a missing or
// unknown command. The printed errno is whatever the last failing call left, so callers that clean
// up after a failure restore errno before coming here.
int result(bool ok) {
    if (ok) {
        std::puts("ok");
        return 0;
    }
    std::printf("errno %d\n", errno);
    return 1;
}

// Starts `count` children that wait to be killed; true when every fork
// succeeded. They are all killed and reaped before returning.
bool fork_children(int count) {
    // Each child blocks in pause() until the SIGKILL below. saved stays 0 when every fork
    // succeeds, so success leaves errno at 0.
    std::vector<pid_t> children;
    int saved = 0;
    for (int i = 0; i < count; ++i) {
        pid_t child = ::fork();
        if (child < 0) {
            saved = errno;
            break;
        }
        // The child's branch never returns into the loop, so only the parent starts further
        // children.
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) ::kill(child, SIGKILL);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    // kill and waitpid may overwrite errno, so the fork failure's errno is put back for result to
    // print.
    errno = saved;
    // For example, with count 5 and the third fork failing, two children are started and reaped,
    // and the result is false.
    return static_cast<int>(children.size()) == count;
}

// Allocates and touches `mib` MiB, so every page is really charged.
bool allocate(long mib) {
    std::vector<char*> blocks;
    for (long i = 0; i < mib; ++i) {
        // 1 << 20 is 1048576 bytes, one MiB per block. Every block is held until the end, so the
        // peak is the full amount.
        auto* block = static_cast<char*>(std::malloc(1 << 20));
        if (block == nullptr) return false;
        // Writing every byte forces the kernel to back each page, so a memory limit applies during
        // the loop and not at some later touch.
        std::memset(block, 1, 1 << 20);
        blocks.push_back(block);
    }
    for (char* block : blocks) std::free(block);
    return true;
}

// Moves this process into the cgroup whose cgroup.procs (or tasks) is `file`.
bool join_cgroup(const char* file) {
    int fd = ::open(file, O_WRONLY);
    if (fd < 0) return false;
    // Writing "0" to cgroup.procs moves the writing process itself into that cgroup.
    bool ok = ::write(fd, "0", 1) == 1;
    ::close(fd);
    return ok;
}

bool read_file(const char* path) {
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) return false;
    char buf[16];
    // A read of zero bytes, such as from an empty file, still counts as success. Only an error
    // return fails.
    bool ok = ::read(fd, buf, sizeof buf) >= 0;
    ::close(fd);
    return ok;
}

bool write_file(const char* path) {
    // The file is created if absent or truncated if present. Success needs both the open and a
    // one-byte write.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, "x", 1) == 1;
    ::close(fd);
    return ok;
}

bool connect_inet(int type, const char* host, int port) {
    int s = ::socket(AF_INET, type, 0);
    if (s < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    // UDP has no handshake, so success means the datagram was accepted for sending. TCP needs the
    // connect to complete.
    bool ok = type == SOCK_DGRAM
                  ? ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1
                  : ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

bool connect_unix(const std::string& name, bool abstract) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract name starts with a NUL in sun_path[0], and its length covers exactly the name
    // with no terminator. For name "abc", a path gets offsetof + 3 + 1 and an abstract name gets
    // offsetof + 1 + 3.
    size_t offset = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + offset, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(s);
    return ok;
}

// An HTTP GET through the proxy named by HTTP_PROXY ("http://127.0.0.1:PORT"),
// in absolute form; prints the status line. Succeeds on 200.
bool fetch_via_proxy(const char* host, const char* port) {
    const char* proxy = std::getenv("HTTP_PROXY");
    if (proxy == nullptr) {
        errno = EINVAL;
        return false;
    }
    const char* colon = std::strrchr(proxy, ':');
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    // The target is in absolute form, as a proxy expects, and the Host header repeats it.
    // Connection: close makes the proxy end the exchange after one answer.
    std::string request = std::string("GET http://") + host + ":" + port + "/ HTTP/1.1\r\nHost: " + host + ":" +
                          port + "\r\nConnection: close\r\n\r\n";
    if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    char buf[256] = {};
    // A single read of at most 255 bytes, leaving room for the zeroed terminator. The status line
    // is expected within that first chunk.
    ssize_t n = ::read(s, buf, sizeof buf - 1);
    ::close(s);
    if (n <= 0) return false;
    std::string status(buf, static_cast<size_t>(n));
    // Only the text up to the first CR is kept, for example "HTTP/1.1 403 Forbidden".
    status = status.substr(0, status.find('\r'));
    std::printf("%s\n", status.c_str());
    // A non-200 answer then prints as EACCES, not as whatever errno the successful calls before it
    // left.
    errno = EACCES;
    return status.find(" 200 ") != std::string::npos;
}

bool fill_file(const char* path, size_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);  // see EFBIG rather than die
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<char> buf(bytes, 'x');
    // A short write also counts as failure, as when a file-size limit lets only part of the buffer
    // through.
    bool ok = ::write(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size());
    ::close(fd);
    return ok;
}

bool spin(int seconds) {
    // The loop burns CPU instead of sleeping, so a CPU-time limit can fire. time() counts whole
    // seconds, so the spin can end up to a second early.
    auto until = std::time(nullptr) + seconds;
    while (std::time(nullptr) < until) {
    }
    return true;
}

// The text is parsed in base 8, so "4755" gives set-user-id plus 0755. Parsing stops at the first
// non-octal character, and empty text gives 0.
mode_t octal(const char* text) { return static_cast<mode_t>(std::strtoul(text, nullptr, 8)); }

// openat2 creating a set-id file: its mode sits in a struct.
bool openat2_create(const char* path) {
    struct open_how how {};
    how.flags = O_WRONLY | O_CREAT;
    how.mode = 04755;
    // openat2 takes the struct size, so the kernel knows which open_how layout it was handed.
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing command exits with 2, apart from the probe outcomes 0 and 1.
    if (argc < 2) return 2;
    std::string what = argv[1];
    // A missing argument becomes an empty string, so a probe given too few arguments fails in its
    // system call instead of reading past argv.
    auto arg = [&](int i) { return i < argc ? argv[i] : ""; };
    if (what == "read") return result(read_file(arg(2)));
    if (what == "write") return result(write_file(arg(2)));
    if (what == "open") {  // without reading: a terminal would block
        // O_NOCTTY keeps a terminal that is opened from becoming this process's controlling
        // terminal.
        int fd = ::open(arg(2), O_RDWR | O_NOCTTY);
        if (fd >= 0) ::close(fd);
        return result(fd >= 0);
    }
    if (what == "tcp") return result(connect_inet(SOCK_STREAM, arg(2), std::atoi(arg(3))));
    if (what == "udp") return result(connect_inet(SOCK_DGRAM, arg(2), std::atoi(arg(3))));
    // Only creating the socket is tried. Raw ICMP sockets need CAP_NET_RAW.
    if (what == "raw") return result(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) >= 0);
    if (what == "packet") return result(::socket(AF_PACKET, SOCK_RAW, 0) >= 0);
    if (what == "netlink") return result(::socket(AF_NETLINK, SOCK_RAW, 0) >= 0);
    if (what == "unix") return result(connect_unix(arg(2), false));
    if (what == "abstract") return result(connect_unix(arg(2), true));
    // Signal 0 checks that the process exists and may be signalled, without sending anything.
    if (what == "kill") return result(::kill(std::atoi(arg(2)), 0) == 0);
    if (what == "ptrace") {
        pid_t child = ::fork();
        if (child == 0) {
            ::pause();
            ::_exit(0);
        }
        // The target is this probe's own child, so a refusal comes from the confinement and not
        // from the target belonging to someone else.
        bool ok = ::ptrace(PTRACE_ATTACH, child, nullptr, nullptr) == 0;
        // errno is saved before kill and waitpid can change it.
        int saved = errno;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        errno = saved;
        return result(ok);
    }
    if (what == "unshare-user") return result(::unshare(CLONE_NEWUSER) == 0);
    // TIOCSTI pushes the byte into the input queue of the terminal on fd 0, as if it had been
    // typed.
    if (what == "tiocsti") {
        char c = 'x';
        return result(::ioctl(0, TIOCSTI, &c) == 0);
    }
    if (what == "fetch") return result(fetch_via_proxy(arg(2), arg(3)));
    if (what == "fill") return result(fill_file(arg(2), static_cast<size_t>(std::atol(arg(3)))));
    if (what == "spin") return result(spin(std::atoi(arg(2))));
    if (what == "chmod") return result(::chmod(arg(2), octal(arg(3))) == 0);
    if (what == "create") {  // a new file with the given mode, umask aside
        ::umask(0);
        // O_EXCL makes an existing file fail, not keep its old mode.
        int fd = ::open(arg(2), O_WRONLY | O_CREAT | O_EXCL, octal(arg(3)));
        if (fd >= 0) ::close(fd);
        return result(fd >= 0);
    }
    if (what == "mkdir") {
        ::umask(0);
        return result(::mkdir(arg(2), octal(arg(3))) == 0);
    }
    if (what == "openat2") return result(openat2_create(arg(2)));
    if (what == "touch") return result(::utimensat(AT_FDCWD, arg(2), nullptr, 0) == 0);
    // The attribute is in the user namespace with a one-byte value. Flags 0 create it or replace
    // it.
    if (what == "setxattr") return result(::setxattr(arg(2), "user.tarn", "x", 1, 0) == 0);
    if (what == "nosuid") {  // the mount holding the path is nosuid and nodev
        struct statvfs vfs {};
        // Succeeds only when both flags are set. A mount that is only nosuid yields status 1.
        return result(::statvfs(arg(2), &vfs) == 0 && (vfs.f_flag & ST_NOSUID) && (vfs.f_flag & ST_NODEV));
    }
    if (what == "rename") return result(::rename(arg(2), arg(3)) == 0);
    if (what == "forks") return result(fork_children(std::atoi(arg(2))));
    if (what == "alloc") return result(allocate(std::atol(arg(2))));
    if (what == "join") return result(join_cgroup(arg(2)));
    // An unknown command exits with 2, like a missing one.
    return 2;
}
