// What a client asks the egress proxy for, judged by the request line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvo {

struct ProxyRequest {
    bool tunnel = false;  // CONNECT; otherwise an absolute-form HTTP request
    std::string host;     // as received
    std::uint16_t port = 0;
};

// Nothing when the first line is not a request the proxy can serve.
std::optional<ProxyRequest> parse_proxy_request(std::string_view head);

}  // namespace kvo
