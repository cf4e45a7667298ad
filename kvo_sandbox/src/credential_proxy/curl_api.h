// libcurl, opened the first time the credential proxy needs it. Linked in,
// it and the thirty libraries it pulls in would be loaded and relocated by
// every command that uses this library, some milliseconds before main, for
// a proxy that few runs engage.
#pragma once

#include <curl/curl.h>

#include <string>

#include <tl/expected.hpp>

namespace kvo::credential_proxy {

struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
};

// The library's functions, loaded and initialised once per process, or why
// they could not be.
const tl::expected<CurlApi, std::string>& load_curl();

// The loaded functions; only after load_curl() succeeded.
const CurlApi& curl();

}  // namespace kvo::credential_proxy
