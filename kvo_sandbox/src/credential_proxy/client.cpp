#include "credential_proxy/client.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "credential_proxy/http_syntax.h"
#include "credential_proxy/relay.h"
#include "credential_proxy/request.h"
#include "egress/proxy/socket.h"

namespace kvo::credential_proxy {

namespace {

constexpr std::size_t head_limit = 65536;
constexpr std::chrono::seconds body_read_timeout{60};

bool make_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Exactly `length` bytes, grown as they arrive rather than reserved up
// front, so a claimed length costs nothing until it is sent. Nothing on an
// early end, a read error or a read that waits too long.
std::optional<std::string> read_body(int fd, std::uint64_t length) {
    std::string body;
    std::array<char, 65536> buffer;
    while (body.size() < length) {
        if (!wait_readable(fd, Clock::now() + body_read_timeout)) return std::nullopt;
        const auto want = std::min<std::uint64_t>(buffer.size(), length - body.size());
        const auto got = ::recv(fd, buffer.data(), want, 0);
        if (got == 0) return std::nullopt;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        body.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return body;
}

std::string upstream_url(const ProxyState& state, std::string_view target) {
    std::string_view base = state.upstream;
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + std::string(target);
}

// The request as the upstream gets it: its Host, what the box may send, and
// the real credential last.
Outgoing outgoing(const ProxyState& state, ParsedReq request, std::string url, std::string body) {
    Headers headers{{"host", state.upstream_host}};
    for (auto& header : request.headers) headers.push_back(std::move(header));
    if (state.credential.bearer) headers.emplace_back("authorization", "Bearer " + state.credential.value);
    else headers.emplace_back("x-api-key", state.credential.value);
    return {std::move(request.method), std::move(url), std::move(headers), std::move(body)};
}

}  // namespace

void handle_client(UniqueFd connection, const ProxyState& state, ProxyClients& clients,
                   const std::atomic<bool>& stop) {
    const auto client = clients.track(std::move(connection));
    if (!client) return;
    const int fd = client->get();
    if (!make_blocking(fd)) return;
    const auto head = read_head(fd, head_limit);
    if (!head) return;
    // Before anything else reads the head: without the token, a request
    // learns nothing of how the proxy would have judged it.
    if (!carries_token(*head, state.token)) return write_status(fd, 403, "Forbidden");
    auto request = parse_request(*head);
    if (!request) return write_status(fd, 400, "Bad Request");
    if (!is_safe_target(request->target)) return write_status(fd, 403, "Forbidden");
    if (request->content_length > body_limit) return write_status(fd, 413, "Payload Too Large");
    auto body = read_body(fd, request->content_length);
    if (!body) return write_status(fd, 400, "Bad Request");
    auto url = upstream_url(state, request->target);
    // Checked as the client will read it: the credential goes to the
    // upstream's origin or nowhere.
    if (parse_origin(url) != state.upstream_origin) return write_status(fd, 403, "Forbidden");
    if (!is_token(request->method)) return write_status(fd, 400, "Bad Request");

    const ResponseSink sink{
        [fd](unsigned code, const Headers& headers) { return send_all(fd, response_head(code, headers)); },
        [fd](std::string_view bytes) { return send_all(fd, bytes); },
    };
    if (!state.client.forward(outgoing(state, std::move(*request), std::move(url), std::move(*body)), sink, stop))
        return write_status(fd, 502, "Bad Gateway");
    ::shutdown(fd, SHUT_WR);
}

}  // namespace kvo::credential_proxy
