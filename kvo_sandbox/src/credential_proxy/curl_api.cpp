/*
 * Loads libcurl at run time with dlopen, looks up every function this code calls into a CurlApi
 * table, and runs curl_global_init. The outcome, either the table or an error text, is worked out
 * on the first request and kept for the life of the process. Callers check load_curl before they
 * use curl().
 */
#include "credential_proxy/curl_api.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace kvo::credential_proxy {

namespace {

// The soname the headers were written for; found the way the dynamic linker
// would have found it, and never closed.
constexpr const char* kLibrary = "libcurl.so.4";

// Casts the looked-up symbol to the member's exact function-pointer type, and returns false when
// the library has no such name.
template <typename F>
bool bind(void* library, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(library, name));
    return out != nullptr;
}

tl::expected<CurlApi, std::string> open_curl() {
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return tl::unexpected(fmt::format("cannot load {}: {}", kLibrary, ::dlerror()));
    CurlApi api{};
    const bool bound =
        bind(library, "curl_global_init", api.global_init) && bind(library, "curl_easy_init", api.easy_init) &&
        bind(library, "curl_easy_cleanup", api.easy_cleanup) && bind(library, "curl_easy_setopt", api.easy_setopt) &&
        bind(library, "curl_easy_perform", api.easy_perform) &&
        bind(library, "curl_easy_strerror", api.easy_strerror) &&
        bind(library, "curl_slist_append", api.slist_append) &&
        bind(library, "curl_slist_free_all", api.slist_free_all) && bind(library, "curl_url", api.url) &&
        bind(library, "curl_url_cleanup", api.url_cleanup) && bind(library, "curl_url_get", api.url_get) &&
        bind(library, "curl_url_set", api.url_set) && bind(library, "curl_url_strerror", api.url_strerror) &&
        bind(library, "curl_free", api.free);
    // The && chain stops at the first missing symbol, so dlerror still describes that lookup.
    if (!bound) return tl::unexpected(fmt::format("{} lacks a function this build needs: {}", kLibrary, ::dlerror()));
    if (const auto code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return tl::unexpected(std::string(api.easy_strerror(code)));
    return api;
}

}  // namespace

const tl::expected<CurlApi, std::string>& load_curl() {
    // Thread-safe once: the proxy's client threads may be the first to ask.
    static const tl::expected<CurlApi, std::string> api = open_curl();
    return api;
}

const CurlApi& curl() { return *load_curl(); }

}  // namespace kvo::credential_proxy
