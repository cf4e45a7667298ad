// The container's network when its egress goes through a proxy: a network
// namespace holding only loopback, made inside rootless Podman's user
// namespace so that the container may join it, with a listener bound on that
// loopback for the host to serve. The box reaches the proxy and nothing else;
// no other container or host reaches the listener, which exists in no
// namespace but this one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kvo/driver/spawn.h"
#include "kvo/error.h"
#include "kvo/unique_fd.h"

namespace kvo::container {

class ProxyNetwork {
public:
    static KvoResult<std::unique_ptr<ProxyNetwork>> start(const std::string& bin);
    ProxyNetwork(Child holder, UniqueFd channel, std::filesystem::path netns, UniqueFd listener)
        : holder_(std::move(holder)), channel_(std::move(channel)), netns_(std::move(netns)),
          listener_(std::move(listener)) {}
    ProxyNetwork(const ProxyNetwork&) = delete;
    ProxyNetwork& operator=(const ProxyNetwork&) = delete;
    // Lets the namespace go.
    ~ProxyNetwork();

    // "/proc/{pid}/ns/net" of the process holding the namespace.
    const std::filesystem::path& netns() const { return netns_; }
    // The listener on the namespace's loopback, for the proxy to serve.
    UniqueFd take_listener() { return std::move(listener_); }

private:
    Child holder_;
    UniqueFd channel_;
    std::filesystem::path netns_;
    UniqueFd listener_;
};

}  // namespace kvo::container
