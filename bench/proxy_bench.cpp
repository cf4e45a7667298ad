// What the egress proxy costs: bulk throughput through a CONNECT tunnel
// against a direct loopback connection (alternating, in one run), and the
// time to accept and tunnel 64 concurrent connections. Prints figures only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvo/egress/proxy.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvo::UniqueFd;

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

std::uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

UniqueFd dial_local(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    return fd;
}

void send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) fail("send");
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

std::uint64_t drain(int fd) {
    static thread_local std::vector<char> buffer(1 << 18);
    std::uint64_t total = 0;
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) total += static_cast<std::uint64_t>(got);
    return total;
}

// The status line of the proxy's reply, after reading the whole reply head.
std::string read_reply_status(int fd) {
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n"))
        if (::recv(fd, &byte, 1, 0) != 1) fail("proxy reply");
        else head.push_back(byte);
    return head.substr(0, head.find("\r\n"));
}

// Seconds of CPU time used by the whole process (clients, proxy, upstream).
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A local upstream: either drains each connection and answers with the
// byte count, or echoes it back.
class Upstream {
public:
    enum class Mode { Sink, Echo };
    explicit Upstream(Mode mode) : mode_(mode) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), SOMAXCONN) != 0)
            fail("upstream listen");
        port_ = port_of(listener_.get());
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~Upstream() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        for (auto& t : served_) t.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void accept_all() {
        for (;;) {
            UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            const std::lock_guard lock(mutex_);
            served_.emplace_back([this, fd = std::move(c)] { serve(fd.get()); });
        }
    }
    void serve(int fd) const {
        if (mode_ == Mode::Sink) {
            const std::uint64_t total = drain(fd);
            send_all(fd, reinterpret_cast<const char*>(&total), sizeof total);
            return;
        }
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) send_all(fd, buffer, static_cast<std::size_t>(got));
    }

    Mode mode_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::thread> served_;
    std::thread acceptor_;
};

// Connections refused with 503 because the previous round's tunnels had not
// yet wound down: such a client tries again.
std::atomic<int> busy_replies{0};

// A connection to the upstream, direct or through a CONNECT tunnel.
UniqueFd open_stream(std::uint16_t upstream, std::optional<std::uint16_t> proxy) {
    if (!proxy) return dial_local(upstream);
    const std::string request = "CONNECT 127.0.0.1:" + std::to_string(upstream) + " HTTP/1.1\r\n\r\n";
    for (;;) {
        UniqueFd fd = dial_local(*proxy);
        send_all(fd.get(), request.data(), request.size());
        const std::string status = read_reply_status(fd.get());
        if (status.starts_with("HTTP/1.1 200")) return fd;
        if (!status.starts_with("HTTP/1.1 503")) {
            std::fprintf(stderr, "proxy refused: %s\n", status.c_str());
            std::exit(1);
        }
        ++busy_replies;
    }
}

struct Transfer {
    double mb_per_s;
    double cpu_s_per_gb;
};

// Pushes `bytes` to the sink and waits to hear that all of it arrived.
Transfer transfer(std::uint16_t sink, std::optional<std::uint16_t> proxy, std::uint64_t bytes) {
    static const std::vector<char> chunk(1 << 18, 'x');
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    const UniqueFd fd = open_stream(sink, proxy);
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) send_all(fd.get(), chunk.data(), chunk.size());
    ::shutdown(fd.get(), SHUT_WR);
    std::uint64_t received = 0;
    if (::recv(fd.get(), &received, sizeof received, MSG_WAITALL) != sizeof received || received < bytes)
        fail("sink count");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double gb = static_cast<double>(bytes) / 1e9;
    return {gb * 1e3 / seconds, (cpu_seconds() - cpu_start) / gb};
}

// Milliseconds for 64 clients at once to open a tunnel, exchange one small
// message with the upstream and close.
double concurrent_tunnels(std::uint16_t echo, std::uint16_t proxy) {
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i)
        clients.emplace_back([&] {
            const UniqueFd fd = open_stream(echo, proxy);
            const char ping[] = "ping";
            send_all(fd.get(), ping, 4);
            ::shutdown(fd.get(), SHUT_WR);
            if (drain(fd.get()) != 4) fail("echo");
        });
    for (auto& t : clients) t.join();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const std::uint64_t bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;

    auto list = kvo::AllowList::parse({"127.0.0.1"});
    if (!list) return 1;
    list->pin_dns();
    auto proxy = kvo::spawn_proxy_on(std::move(*list), std::nullopt);
    if (!proxy) {
        std::fprintf(stderr, "%s\n", proxy.error().display().c_str());
        return 1;
    }
    const Upstream sink(Upstream::Mode::Sink);
    const Upstream echo(Upstream::Mode::Echo);

    transfer(sink.port(), std::nullopt, bytes / 4);  // warm up
    transfer(sink.port(), proxy->port(), bytes / 4);
    std::vector<double> direct, tunnel, direct_cpu, tunnel_cpu, burst;
    for (int i = 0; i < rounds; ++i) {
        const auto d = transfer(sink.port(), std::nullopt, bytes);
        const auto t = transfer(sink.port(), proxy->port(), bytes);
        direct.push_back(d.mb_per_s);
        direct_cpu.push_back(d.cpu_s_per_gb);
        tunnel.push_back(t.mb_per_s);
        tunnel_cpu.push_back(t.cpu_s_per_gb);
        burst.push_back(concurrent_tunnels(echo.port(), proxy->port()));
    }
    const double d = median(direct), t = median(tunnel);
    std::printf("bulk transfer of %llu MiB, %d rounds alternating (medians)\n",
                static_cast<unsigned long long>(bytes >> 20), rounds);
    std::printf("  direct loopback:  %8.0f MB/s  %.2f CPU s/GB\n", d, median(direct_cpu));
    std::printf("  CONNECT tunnel:   %8.0f MB/s  %.2f CPU s/GB\n", t, median(tunnel_cpu));
    std::printf("  tunnel / direct:  %8.1f %%\n", 100.0 * t / d);
    std::printf("64 concurrent tunnels (accept, CONNECT, echo, close): median %.2f ms, best %.2f ms",
                median(burst), *std::min_element(burst.begin(), burst.end()));
    std::printf(" (%d retries after 503)\n", busy_replies.load());
}
