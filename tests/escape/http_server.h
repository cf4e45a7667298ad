// A one-answer-per-connection HTTP server for the network tests: on the
// host's 127.0.0.1 unless given another address, at a port the system
// chooses; it counts the requests it answered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "kvo/unique_fd.h"

namespace kvo::test {

class HttpServer {
public:
    // The address is zeroed, so port 0 is bound and the kernel picks a free port. getsockname then
    // reads that port back.
    explicit HttpServer(in_addr_t address = INADDR_LOOPBACK)
        : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(address);
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_.get(), 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listener makes the blocked accept4 fail, so serve returns and join
    // completes.
    ~HttpServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int served() const { return served_; }

private:
    void serve() {
        for (;;) {
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // A failed accept ends the loop. This is the path taken after the destructor's
            // shutdown.
            if (!client) return;
            char buf[4096];
            // There is one read per connection. A client that closes without sending anything is
            // neither answered nor counted.
            if (::read(client.get(), buf, sizeof buf) <= 0) continue;
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            // The - 1 drops the array's terminating NUL from the reply.
            [[maybe_unused]] auto n = ::write(client.get(), reply, sizeof reply - 1);
            ++served_;
        }
    }
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    // served_ is atomic because the server thread increments it while the test thread reads it
    // through served().
    std::atomic<int> served_{0};
    std::thread thread_;
};

}  // namespace kvo::test
