// credential_proxy/: the credential-injecting proxy (public header
// kvo/credential_proxy/credential_proxy.h).
//
// What every client thread of one proxy shares; nothing in it changes once
// the proxy runs.
#pragma once

#include <string>

#include "credential_proxy/upstream.h"
#include "credential_proxy/url.h"
#include "kvo/credential_proxy/credential_proxy.h"

namespace kvo::credential_proxy {

struct ProxyState {
    std::string upstream;       // the origin as given, e.g. "https://api.example.com"
    UrlOrigin upstream_origin;  // where every forwarded request must go
    std::string upstream_host;  // the forwarded Host header
    UpstreamCredential credential;
    std::string token;
    UpstreamClient client;
};

}  // namespace kvo::credential_proxy
