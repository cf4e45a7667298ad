// The container tier's network: a namespace that holds nothing but loopback
// and the egress proxy's listener, which the container then joins.
#pragma once

namespace kvo::box {

// Run inside rootless Podman's user namespace (`podman unshare`), so that
// its containers may join the namespace made here. Makes a network
// namespace, brings loopback up, sends the proxy listener and then this
// process's id (decimal, for /proc/{pid}/ns/net) over `channel`, and keeps
// the namespace until the other end closes the channel.
[[noreturn]] void hold_network(int channel);

}  // namespace kvo::box
