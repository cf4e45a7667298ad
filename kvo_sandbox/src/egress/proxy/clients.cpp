/*
 * Runs each proxy connection on its own thread and records every socket those threads hold. A stop
 * sets the stopping flag, shuts every tracked socket down so blocked calls return, and joins all
 * threads. Finished threads leave their id in finished_, and reap joins them later. Until then
 * they still count toward max_live. One mutex guards all of this state.
 */
#include "egress/proxy/clients.h"

#include <sys/socket.h>

#include <system_error>
#include <utility>

namespace kvo {

// The moved-from fd_ is left empty, so its destructor does not untrack.
TrackedSocket::TrackedSocket(TrackedSocket&& other) noexcept
    : clients_(other.clients_), fd_(std::move(other.fd_)) {}

TrackedSocket::~TrackedSocket() {
    // Untracked before the descriptor closes, so a stop never shuts down a
    // number the system has already handed to someone else.
    if (fd_) clients_->untrack(fd_.get());
}

// Live means started and not yet reported finished. It returns true, and consumes the connection,
// even when the thread cannot be created. A false return leaves the connection with the caller.
bool ProxyClients::start(UniqueFd& connection) {
    const std::lock_guard lock(mutex_);
    if (stopping_ || threads_.size() - finished_.size() >= max_live) return false;
    const auto id = next_id_++;
    try {
        threads_.emplace(id, std::thread([this, id, fd = std::move(connection)]() mutable {
                             serve_(std::move(fd));
                             // Reported after serve_ returns, so that reap can join this thread.
                             finished(id);
                         }));
    } catch (const std::system_error&) {
        // No thread: the connection closes unanswered.
    }
    return true;
}

std::optional<TrackedSocket> ProxyClients::track(UniqueFd fd) {
    const std::lock_guard lock(mutex_);
    // The fd is destroyed, closing the socket.
    if (stopping_) return std::nullopt;
    sockets_.insert(fd.get());
    return TrackedSocket(*this, std::move(fd));
}

void ProxyClients::untrack(int fd) {
    const std::lock_guard lock(mutex_);
    // Erases one occurrence from the multiset.
    sockets_.erase(sockets_.find(fd));
}

void ProxyClients::finished(std::uint64_t id) {
    const std::lock_guard lock(mutex_);
    finished_.push_back(id);
}

void ProxyClients::reap() {
    std::vector<std::thread> done;
    {
        const std::lock_guard lock(mutex_);
        for (const auto id : finished_) {
            auto node = threads_.extract(id);
            if (node) done.push_back(std::move(node.mapped()));
        }
        finished_.clear();
    }
    // Joins happen outside the lock so that start and track are not held up while waiting.
    for (auto& thread : done) thread.join();
}

void ProxyClients::stop() {
    std::map<std::uint64_t, std::thread> threads;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        threads = std::exchange(threads_, {});
        finished_.clear();
    }
    // Joining outside the lock is required. Exiting threads destroy their TrackedSockets, and
    // those destructors take the mutex to untrack.
    for (auto& [id, thread] : threads) thread.join();
}

}  // namespace kvo
