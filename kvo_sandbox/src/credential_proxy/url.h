// URLs as the HTTPS client reads them, so that the proxy judges a request's
// destination exactly as it will be dialled.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kvo::credential_proxy {

struct UrlOrigin {
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::string port;    // the scheme's default when the URL names none
    bool has_user_info = false;  // a user name or a password
    bool operator==(const UrlOrigin&) const = default;
};

// The origin of an absolute URL, or the parser's reason for refusing it.
tl::expected<UrlOrigin, std::string> parse_origin(std::string_view url);

}  // namespace kvo::credential_proxy
