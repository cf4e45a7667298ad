// A request the box sends the credential proxy, judged before anything of
// it goes further.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "credential_proxy/upstream.h"

namespace kvo::credential_proxy {

// The largest request body the proxy holds and forwards.
inline constexpr std::uint64_t body_limit = 33554432;

// True when some header line carries the token: "x-api-key: {token}" or
// "authorization: Bearer {token}" ("Bearer" or "bearer", one space). Looks
// at nothing else of the head, so a request without the token learns nothing
// about what the proxy would make of it. An empty token admits nothing.
bool carries_token(std::string_view head, std::string_view token);

struct ParsedReq {
    std::string method;
    std::string target;
    Headers headers;  // as received, in order, without the ones the proxy drops
    std::uint64_t content_length = 0;
};

// Nothing for a bad request line, a header line without ":" or a bad
// Content-Length. The box's credential, Host and hop-by-hop headers are
// dropped here: the proxy supplies its own.
std::optional<ParsedReq> parse_request(std::string_view head);

// An origin-form path (and query) that stays on the upstream's origin
// whatever the URL parser makes of it.
bool is_safe_target(std::string_view target);

}  // namespace kvo::credential_proxy
