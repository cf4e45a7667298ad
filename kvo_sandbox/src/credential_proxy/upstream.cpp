#include "credential_proxy/upstream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "credential_proxy/curl_api.h"
#include "credential_proxy/http_syntax.h"
#include "support/ascii_text.h"
#include "support/metadata_failure.h"

namespace kvo::credential_proxy {

namespace {

constexpr long connect_timeout_secs = 15;
// No byte of the answer for this long ends the transfer: waiting for the
// answer and each read of its body alike. A long streamed answer that keeps
// flowing is never cut short.
constexpr long stall_timeout_secs = 30;

struct EasyFree {
    void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct ListFree {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

// Appends one line; false when out of memory.
bool append(List& list, const std::string& line) {
    curl_slist* grown = curl().slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

// The first address the system resolver gives for host:port, as the client
// writes it in a pin.
std::optional<std::string> resolve_first(std::string_view host, std::string_view port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    const std::string service(port);
    if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    char text[INET6_ADDRSTRLEN] = {};
    if (found->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
        return std::string(text);
    }
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr, text, sizeof text);
    return fmt::format("[{}]", text);
}

// The settings every request shares.
CURLcode configure(CURL* easy, const curl_slist* pin, const std::optional<std::string>& ca_file) {
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl().easy_setopt(easy, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy overrides the host's proxy variables: the real
    // credential goes to the API host directly or not at all.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_CONNECTTIMEOUT, connect_timeout_secs);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, stall_timeout_secs);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (pin != nullptr) set(CURLOPT_RESOLVE, pin);
    if (ca_file) {
        set(CURLOPT_CAINFO, ca_file->c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    return code;
}

// What curl adds on its own unless told not to; the upstream sees only
// what the box sent, the Host and the credential.
constexpr std::string_view curl_defaults[] = {"Accept", "Expect", "Content-Type"};

bool has_header(const Headers& headers, std::string_view name) {
    const auto lower = ascii_text::lower(name);
    for (const auto& [n, v] : headers)
        if (ascii_text::lower(n) == lower) return true;
    return false;
}

// Header lines as curl reads them: "name;" sends an empty value, where
// "name:" would remove the header instead. Nothing when a header could not
// be written as one line of its own.
std::optional<List> header_list(const Headers& headers) {
    List list;
    for (const auto& [name, value] : headers) {
        if (!is_token(name) || !is_field_value(value, true)) return std::nullopt;
        if (!append(list, value.empty() ? name + ";" : name + ": " + value)) return std::nullopt;
    }
    for (const auto name : curl_defaults)
        if (!has_header(headers, name) && !append(list, std::string(name) + ":")) return std::nullopt;
    return list;
}

// One transfer's answer as it arrives.
struct Transfer {
    const ResponseSink& sink;
    const std::atomic<bool>& stop;
    unsigned code = 0;
    Headers headers;
    bool head_sent = false;

    bool send_head() {
        if (head_sent) return true;
        head_sent = true;
        return sink.head(code, headers);
    }
};

// The head of every answer comes line by line, informational ones (1xx)
// included: each status line starts the head afresh.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        const auto digits = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
        t.code = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), t.code);
        t.headers.clear();
    } else if (const auto colon = line.find(':'); !line.empty() && line[0] != ' ' && line[0] != '\t' &&
                                                   colon != std::string_view::npos && !t.head_sent) {
        t.headers.emplace_back(line.substr(0, colon), ascii_text::trim(line.substr(colon + 1), " \t"));
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!t.send_head() || !t.sink.body({data, length})) return 0;  // any other count aborts
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop ? 1 : 0;
}

CURLcode set_request(CURL* easy, const Outgoing& request, const curl_slist* headers, Transfer& transfer) {
    CURLcode code = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl().easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A HEAD answer has no body, whatever its Content-Length says.
    if (request.method == "HEAD") set(CURLOPT_NOBODY, 1L);
    if (!request.body.empty()) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, request.body.data());
    }
    set(CURLOPT_HTTPHEADER, headers);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    return code;
}

}  // namespace

KvoResult<UpstreamClient> UpstreamClient::build(std::string_view host, std::string_view port,
                                                const UpstreamTrust& trust) {
    const auto failure = [](std::string_view why) {
        return metadata_failure(fmt::format("auth proxy: build HTTP client: {}", why));
    };
    if (const auto& loaded = load_curl(); !loaded) return failure(loaded.error());
    std::optional<std::string> pin;
    if (const auto address = resolve_first(host, port)) pin = fmt::format("{}:{}:{}", host, port, *address);
    std::optional<std::string> ca_file;
    if (trust.ca_file) ca_file = trust.ca_file->string();
    UpstreamClient client(std::move(pin), std::move(ca_file));
    // A trial handle: settings this libcurl refuses refuse the proxy now,
    // not each request later.
    const Easy easy(curl().easy_init());
    if (!easy) return failure("out of memory");
    List pins;
    if (client.pin_ && !append(pins, *client.pin_)) return failure("out of memory");
    if (const auto code = configure(easy.get(), pins.get(), client.ca_file_); code != CURLE_OK)
        return failure(curl().easy_strerror(code));
    return client;
}

bool UpstreamClient::forward(const Outgoing& request, const ResponseSink& sink, const std::atomic<bool>& stop) const {
    const auto headers = header_list(request.headers);
    if (!headers) return false;
    List pins;
    if (pin_ && !append(pins, *pin_)) return false;
    const Easy easy(curl().easy_init());
    if (!easy) return false;
    Transfer transfer{sink, stop, 0, {}, false};
    if (configure(easy.get(), pins.get(), ca_file_) != CURLE_OK ||
        set_request(easy.get(), request, headers->get(), transfer) != CURLE_OK)
        return false;
    if (curl().easy_perform(easy.get()) != CURLE_OK) return transfer.head_sent;
    transfer.send_head();
    return true;
}

}  // namespace kvo::credential_proxy
