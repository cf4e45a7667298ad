// The proxy's HTTPS client: one upstream, its address pinned at start, no
// redirects, no proxy, no decompression, the answer streamed as it arrives.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvo/credential_proxy/credential_proxy.h"
#include "kvo/error.h"

namespace kvo::credential_proxy {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Outgoing {
    std::string method;
    std::string url;
    Headers headers;   // sent in this order, and no others
    std::string body;  // attached when not empty
};

// Where the upstream's answer goes. head is called once, before any body
// byte, with the final answer's status code and headers as received; either
// returning false abandons the transfer.
struct ResponseSink {
    std::function<bool(unsigned code, const Headers& headers)> head;
    std::function<bool(std::string_view bytes)> body;
};

class UpstreamClient {
public:
    // Resolves host:port once, now, and sends every request there; a name
    // that does not resolve now is left to the client. Fails when the client
    // library cannot be set up with these settings.
    static KvoResult<UpstreamClient> build(std::string_view host, std::string_view port, const UpstreamTrust& trust);

    // False when nothing of an answer reached the sink: the upstream was not
    // reached, the request failed, a header could not be sent as it stands,
    // or `stop` was set. True once the head went to the sink, whatever
    // became of the body.
    bool forward(const Outgoing& request, const ResponseSink& sink, const std::atomic<bool>& stop) const;

private:
    UpstreamClient(std::optional<std::string> pin, std::optional<std::string> ca_file)
        : pin_(std::move(pin)), ca_file_(std::move(ca_file)) {}

    std::optional<std::string> pin_;  // "host:port:address"
    std::optional<std::string> ca_file_;
};

}  // namespace kvo::credential_proxy
