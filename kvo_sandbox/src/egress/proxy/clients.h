// The proxy's live client connections: the threads serving them and every
// socket they use, so that stopping the proxy can wake each blocked call and
// join each thread. No client thread outlives the proxy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "kvo/unique_fd.h"

namespace kvo {

class ProxyClients;

// A socket that a stop shuts down while it is open.
class TrackedSocket {
public:
    TrackedSocket(TrackedSocket&& other) noexcept;
    TrackedSocket& operator=(TrackedSocket&&) = delete;
    TrackedSocket(const TrackedSocket&) = delete;
    TrackedSocket& operator=(const TrackedSocket&) = delete;
    ~TrackedSocket();

    int get() const { return fd_.get(); }

private:
    friend class ProxyClients;
    TrackedSocket(ProxyClients& clients, UniqueFd fd) : clients_(&clients), fd_(std::move(fd)) {}
    ProxyClients* clients_;
    UniqueFd fd_;
};

class ProxyClients {
public:
    static constexpr std::size_t max_live = 64;

    explicit ProxyClients(std::function<void(UniqueFd)> serve) : serve_(std::move(serve)) {}
    ProxyClients(const ProxyClients&) = delete;
    ProxyClients& operator=(const ProxyClients&) = delete;
    ~ProxyClients() { stop(); }

    // Serves the connection on a thread of its own and takes it, unless
    // max_live connections are live or the proxy is stopping.
    bool start(UniqueFd& connection);
    // Nothing once the proxy is stopping (the socket is then closed).
    std::optional<TrackedSocket> track(UniqueFd fd);
    // Joins the threads whose connection has ended.
    void reap();
    // Shuts down every tracked socket and joins every thread.
    void stop();

private:
    friend class TrackedSocket;
    void untrack(int fd);
    void finished(std::uint64_t id);

    const std::function<void(UniqueFd)> serve_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::uint64_t> finished_;  // ids still in threads_, not yet joined
    std::multiset<int> sockets_;
};

}  // namespace kvo
