/*
 * Parses a URL with libcurl's own URL parser and reduces it to the scheme, host and port it would
 * dial, plus whether it carries user info. curl is loaded first, each part is copied out of curl's
 * buffer before that buffer is freed, and UrlPtr frees the handle on every return path.
 */
#include "credential_proxy/url.h"

#include <memory>
#include <optional>

#include "credential_proxy/curl_api.h"
#include "support/ascii_text.h"

namespace kvo::credential_proxy {

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// A part the URL has; nothing for one it lacks.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    // A part the URL lacks makes url_get fail, which maps to nullopt.
    if (curl().url_get(url, which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl().free(text);
    return out;
}

}  // namespace

tl::expected<UrlOrigin, std::string> parse_origin(std::string_view url) {
    if (const auto& loaded = load_curl(); !loaded) return tl::unexpected(loaded.error());
    const UrlPtr parsed(curl().url());
    if (!parsed) return tl::unexpected(std::string("out of memory"));
    const std::string text(url);
    if (const auto code = curl().url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK)
        return tl::unexpected(std::string(curl().url_strerror(code)));
    const auto scheme = part(parsed.get(), CURLUPART_SCHEME);
    const auto host = part(parsed.get(), CURLUPART_HOST);
    const auto port = part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return tl::unexpected(std::string("no scheme, host or port"));
    // Scheme and host are lowered so that == between origins ignores case; user info counts when
    // either a user or a password is present.
    return UrlOrigin{ascii_text::lower(*scheme), ascii_text::lower(*host), *port,
                     part(parsed.get(), CURLUPART_USER) || part(parsed.get(), CURLUPART_PASSWORD)};
}

}  // namespace kvo::credential_proxy
