// What code in the box sends to the egress proxy, as one byte stream: the
// request head, then whatever follows it into a tunnel (a TLS ClientHello).
// The proxy serves it as it serves a box, through one end of a socket pair.
// The allowlist names one loopback address and port where this process
// listens as the upstream, so an allowed request is relayed for real.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "egress/proxy/client.h"
#include "targets.h"

namespace tarn::fuzz {

namespace {

// A loopback address nothing else uses, and a fixed port the seeds name.
constexpr const char* kUpstreamRule = "127.86.43.1:18443";
constexpr in_addr_t kUpstreamAddress = (127U << 24) | (86U << 16) | (43U << 8) | 1U;
constexpr std::uint16_t kUpstreamPort = 18443;

// What the stream hands the proxy: a whole head and a whole ClientHello fit.
constexpr std::size_t kMaxStream = 64 * 1024;

// Fuzzing processes running side by side share the port.
kvo::UniqueFd listen_upstream() {
    kvo::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(kUpstreamAddress);
    address.sin_port = htons(kUpstreamPort);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0) {
        std::fprintf(stderr, "fuzz: cannot listen on %s (%s); allowed requests are not relayed\n", kUpstreamRule,
                     std::strerror(errno));
        return {};
    }
    return fd;
}

// Answers first, as an HTTP server answers a relayed request, then reads
// each connection to its end.
void serve_upstream(kvo::UniqueFd listener) {
    constexpr std::string_view answer = "HTTP/1.1 204 No Content\r\n\r\n";
    for (;;) {
        kvo::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) continue;
        ::send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        char buffer[4096];
        while (::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
        }
    }
}

// The proxy's list: the upstream's rule, or nothing when it cannot listen.
const kvo::AllowList& allow_list() {
    static const kvo::AllowList list = [] {
        auto listener = listen_upstream();
        if (!listener) return *kvo::AllowList::parse({});
        std::thread(serve_upstream, std::move(listener)).detach();
        return *kvo::AllowList::parse({kUpstreamRule});
    }();
    return list;
}

std::string read_to_end(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

int proxy_head(const std::uint8_t* data, std::size_t size) {
    const auto& list = allow_list();
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    kvo::UniqueFd box(ends[0]);
    kvo::UniqueFd proxy_end(ends[1]);
    // The whole stream is queued before the proxy reads, then ended, so the
    // proxy never waits on the client.
    const std::string_view stream = as_text(data, std::min(size, kMaxStream));
    if (::send(box.get(), stream.data(), stream.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(stream.size()))
        return 0;
    ::shutdown(box.get(), SHUT_WR);

    kvo::EgressTally tally;
    {
        kvo::ProxyClients clients([](kvo::UniqueFd) {});
        kvo::handle_proxy_client(std::move(proxy_end), list, tally, clients);
    }
    require(read_to_end(box.get()).starts_with("HTTP/1.1 "), "every request is answered with an HTTP status");
    for (const auto& row : tally.summary().hosts)
        if (row.allowed > 0) require(list.allows(row.host, row.port), "only what the list allows is counted allowed");
    return 0;
}

}  // namespace tarn::fuzz
