/*
 * Tests the egress filter at two levels. Pure functions come first: parse_egress_rule and
 * AllowList parsing, matching, DNS pinning and dial_addrs, is_internal, effective_egress and
 * scan_client_hello. The last is fed both hand-built TLS bytes and the real first flight of an
 * OpenSSL client, captured from a memory BIO. Then a live proxy from start_proxy or serve_proxy is
 * driven over loopback: requests go in through status_for or tunnel_with, and an EchoServer plays
 * the upstream. Each test checks status lines, the bytes relayed and the counts in egress_summary,
 * and dropping a ProxyHandle is checked to end its connections and listener.
 */
#include "kvo/egress/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "run_test_support.h"
#include "socket_test_support.h"

namespace kvo {
namespace {

// ---- sockets ----------------------------------------------------------

using test::dial_local;
using test::first_line;
using test::listen_local;
using test::port_of;
using test::read_reply_head;
using test::read_to_end;
using test::send_text;

// A literal's bytes, NULs included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
    // N - 1 drops only the terminating NUL every string literal carries; building from a const
    // char* would stop at the first embedded NUL instead.
    return std::string(literal, N - 1);
}

// Sends one request through the proxy and returns the reply's status line.
std::string status_for(std::uint16_t proxy, std::string_view request) {
    // Reads only the reply head, so any bytes after it are left unread when client closes.
    const auto client = dial_local(proxy);
    send_text(client.get(), request);
    return first_line(read_reply_head(client.get()));
}

// A local upstream on 127.0.0.1 that greets each connection, if told to,
// and echoes it back until its client ends its side.
class EchoServer {
public:
    // Members initialise in declaration order, and acceptor_ is declared last, so its thread
    // starts only after the listener, port and containers it uses exist.
    explicit EchoServer(std::string greeting = "")
        : greeting_(std::move(greeting)),
          listener_(listen_local()),
          port_(port_of(listener_.get())),
          acceptor_([this] { accept_all(); }) {}
    // Ends connections and joins every thread before members are destroyed; a later second stop
    // finds the acceptor joined and no echo threads left.
    ~EchoServer() { stop(); }
    std::uint16_t port() const { return port_; }

    // Ends every connection; returns how many bytes all of them received.
    std::size_t stop() {
        ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept
        // Joining the acceptor first means no connection or echo thread can be added while the
        // loops below run.
        if (acceptor_.joinable()) acceptor_.join();
        const std::lock_guard lock(mutex_);
        // Shutting each connection makes a blocked recv in its echo thread return 0, so the joins
        // below finish.
        for (const auto& c : connections_) ::shutdown(c.get(), SHUT_RDWR);
        // Joining under the lock cannot deadlock, because echo threads never take mutex_.
        for (auto& t : echoes_) t.join();
        echoes_.clear();
        return received_;
    }

private:
    void accept_all() {
        for (;;) {
            // Blocks until a client connects; fails once stop has shut the listener, which ends
            // the loop.
            UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            const std::lock_guard lock(mutex_);
            // The thread gets the raw number while connections_ keeps ownership, so the descriptor
            // stays open until the server is destroyed.
            echoes_.emplace_back([this, fd = c.get()] { echo(fd); });
            connections_.push_back(std::move(c));
        }
    }
    void echo(int fd) {
        char buffer[65536];
        ssize_t got = 0;
        // An empty greeting sends zero bytes, which equals its size, so echoing begins at once.
        if (::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(greeting_.size()))
            return;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            // Counted before echoing, by several echo threads at once, hence the atomic.
            received_ += static_cast<std::size_t>(got);
            // A short or failed send ends echoing; MSG_NOSIGNAL turns a closed peer into an error
            // instead of SIGPIPE.
            if (::send(fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
        }
        ::shutdown(fd, SHUT_WR);
    }

    const std::string greeting_;
    UniqueFd listener_;
    std::uint16_t port_;
    std::atomic<std::size_t> received_{0};
    std::mutex mutex_;
    std::vector<UniqueFd> connections_;
    std::vector<std::thread> echoes_;
    std::thread acceptor_;
};

// ---- TLS openings ----------------------------------------------------------

std::string u16(std::size_t n) { return {static_cast<char>(n >> 8 & 0xff), static_cast<char>(n & 0xff)}; }

// A TLS vector with a two-byte length.
std::string len16(const std::string& body) { return u16(body.size()) + body; }

// A server_name extension whose name list is `list`, as written.
std::string server_names(const std::string& list) { return bytes("\0\0") + len16(len16(list)); }
// One entry of a name list: type byte 0, then the name with a two-byte length.
std::string host_name(const std::string& name) { return bytes("\0") + len16(name); }

// A ClientHello handshake message: version and random, then `head` (session
// id, cipher suites, compression methods) and `extensions`, both as written.
std::string client_hello(const std::string& extensions, const std::string& head = bytes("\0\0\x02\x13\x01\x01\0")) {
    // The body starts with the two-byte version and 32 bytes of random. The default head is an
    // empty session id, a cipher-suite list holding one two-byte suite, and a single compression
    // method.
    const std::string body = "\x03\x03" + std::string(32, 'r') + head + extensions;
    // Handshake type 1 and a three-byte length made of a zero byte and u16 of the body size. u16
    // keeps only the low 16 bits, big-endian (300 gives 0x01 0x2c), so bodies over 65535 bytes
    // cannot be written.
    return bytes("\x01\0") + u16(body.size()) + body;
}

// A handshake message in records of at most `fragment` bytes each.
std::string records(const std::string& message, std::size_t fragment = 16384) {
    std::string out;
    // Each fragment gets a five-byte record header: the three bytes written plus its length. A
    // 10-byte message with fragment 4 yields records of 4, 4 and 2 bytes; an empty message yields
    // no record.
    for (std::size_t at = 0; at < message.size(); at += fragment)
        out += "\x16\x03\x01" + len16(message.substr(at, fragment));
    return out;
}

// What OpenSSL's client sends first, naming `server_name` unless it is null.
std::string openssl_client_hello(const char* server_name) {
    // A client context with default settings; nothing is sent over any network.
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    BIO* written = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), written);  // the connection owns both
    if (server_name != nullptr) SSL_set_tlsext_host_name(ssl.get(), server_name);
    // Its first flight, the ClientHello, is then in written.
    SSL_connect(ssl.get());  // stops to wait for the server's reply
    char* data = nullptr;
    // data points into written's buffer, which ssl owns, so the bytes are copied out before ssl is
    // freed on return.
    const long size = BIO_get_mem_data(written, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// ---- rules and lists -------------------------------------------------------

AllowList list_of(const std::vector<std::string>& rules, bool pin = true) {
    auto list = AllowList::parse(rules);
    EXPECT_TRUE(list.has_value()) << test::metadata_of(list);
    // pin_dns records addresses for the listed hosts before the proxy starts; tests passing false
    // leave every entry unpinned.
    if (pin) list->pin_dns();
    return *list;
}

ProxyHandle start_proxy(AllowList list) {
    // nullopt requests no fixed port, so the proxy takes an ephemeral one;
    // FallsBackFromATakenPinnedPort passes a port instead.
    auto proxy = spawn_proxy_on(std::move(list), std::nullopt);
    if (!proxy) ADD_FAILURE() << proxy.error().display();
    return std::move(*proxy);
}

TEST(EgressRule, ParsesHostsPortsAndSuffixes) {
    struct Case {
        std::string rule, host;
        bool wildcard;
        std::optional<std::uint16_t> port;
    };
    // Rules are trimmed and lowercased. A leading '*.' or '.' marks a suffix rule and is stripped,
    // and a numeric port after ':' is split off, so a non-numeric tail stays part of the host.
    const std::vector<Case> cases = {
        {"pypi.org", "pypi.org", false, std::nullopt},
        {"  Files.PythonHosted.ORG  ", "files.pythonhosted.org", false, std::nullopt},
        {"api.example.com:8443", "api.example.com", false, 8443},
        {"*.example.com", "example.com", true, std::nullopt},
        {".Example.com:443", "example.com", true, 443},
        {"10.1.2.3:65535", "10.1.2.3", false, 65535},
        {"host:https", "host:https", false, std::nullopt},  // never matches a request
    };
    for (const auto& c : cases) {
        const auto entry = parse_egress_rule(c.rule);
        // The result holds either an error message or an optional entry; each parsed rule must
        // yield an entry, and none is pinned until pin_dns runs.
        ASSERT_TRUE(entry.has_value() && entry->has_value()) << c.rule;
        EXPECT_EQ((*entry)->host, c.host) << c.rule;
        EXPECT_EQ((*entry)->wildcard, c.wildcard) << c.rule;
        EXPECT_EQ((*entry)->port, c.port) << c.rule;
        EXPECT_TRUE((*entry)->pinned.empty());
    }
    // Blank rules, and prefixes or ports with no host, parse successfully to no entry, so a list
    // can skip them instead of refusing.
    for (const std::string blank : {"", "   ", "*.", ".", ":443"}) {
        const auto entry = parse_egress_rule(blank);
        ASSERT_TRUE(entry.has_value()) << blank;
        EXPECT_FALSE(entry->has_value()) << blank;
    }
}

TEST(EgressRule, RefusesWhatTheGrammarCannotCarry) {
    const std::string port_tail =
        "' has a port outside 1-65535 — refusing rather than falling back to an any-port rule (fail-closed).";
    const std::string ipv6_tail =
        "' looks like an IPv6 literal (more than one ':'), which the rule grammar cannot carry unambiguously — "
        "refusing rather than emitting a rule that means something else (fail-closed). Use a hostname, or an IPv4 "
        "address or CIDR.";
    const std::string reserved_tail =
        "' contains ',' or '@', which the rule grammar reserves — refusing rather than emitting a rule that means "
        "something else (fail-closed). Split it into separate entries.";
    const std::string label_tail =
        "' covers a single label — a suffix rule must name at least two (e.g. '*.example.com', not '*.com'). "
        "Refusing (fail-closed).";
    // Each message quotes the entry trimmed, e.g. ' example.com:70000 ' loses its spaces. A port
    // that overflows is refused like 0 or 70000, and '*.com..' still counts as a single label
    // after its trailing dots.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"example.com:0", "net.egress entry 'example.com:0" + port_tail},
        {" example.com:70000 ", "net.egress entry 'example.com:70000" + port_tail},
        {"example.com:99999999999999999999", "net.egress entry 'example.com:99999999999999999999" + port_tail},
        {"[::1]:443", "net.egress entry '[::1]:443" + ipv6_tail},
        {"::1", "net.egress entry '::1" + ipv6_tail},
        {"a.com,b.com", "net.egress entry 'a.com,b.com" + reserved_tail},
        {"user@example.com", "net.egress entry 'user@example.com" + reserved_tail},
        {"*.com", "net.egress wildcard '*.com" + label_tail},
        {".com:443", "net.egress wildcard '.com:443" + label_tail},
        {"*.com..", "net.egress wildcard '*.com.." + label_tail},
    };
    for (const auto& [rule, message] : cases) {
        const auto entry = parse_egress_rule(rule);
        ASSERT_FALSE(entry.has_value()) << rule;
        EXPECT_EQ(entry.error(), message);
    }
}

TEST(AllowList, TheFirstBadRuleRefusesTheWholeList) {
    // The blank '  ' is skipped, so '*.org' is the first bad rule and its message is the one
    // reported; 'a.com,b.com' after it is never the cause.
    const auto list = AllowList::parse({"pypi.org", "  ", "*.org", "a.com,b.com"});
    EXPECT_EQ(test::metadata_of(list), "net.egress wildcard '*.org" +
                                           std::string("' covers a single label — a suffix rule must name at least "
                                                       "two (e.g. '*.example.com', not '*.com'). Refusing "
                                                       "(fail-closed)."));
    const auto fine = AllowList::parse({"pypi.org", "", "*.example.com"});
    ASSERT_TRUE(fine.has_value());
    // The empty string adds no entry, leaving two of the three rules.
    EXPECT_EQ(fine->entries().size(), 2u);
}

TEST(AllowList, MatchesSuffixesPortsAndLooselyWrittenHosts) {
    // Unpinned, so matching here rests on names and literal addresses alone.
    const auto list = list_of({"*.example.com", ".example.org", "api.test:8443", "plain.test", "10.0.0.1:22"}, false);
    struct Case {
        std::string host;
        std::uint16_t port;
        bool allowed;
    };
    // A suffix rule admits its apex and subdomains at any depth, but not a name that merely ends
    // in the same letters. A rule without a port admits ports 1 to 65535. Hosts are trimmed,
    // lowercased and stripped of trailing dots before matching, while a host carrying ':port' or
    // an empty host never matches.
    const std::vector<Case> cases = {
        {"example.com", 443, true},        {"a.example.com", 443, true},
        {"a.b.example.com", 80, true},     {"badexample.com", 443, false},
        {"example.com.evil", 443, false},  {"com", 443, false},
        {"example.org", 1, true},          {"deep.x.example.org", 443, true},
        {"notexample.org", 443, false},    {"api.test", 8443, true},
        {"api.test", 443, false},          {"plain.test", 1, true},
        {"plain.test", 65535, true},       {"PLAIN.Test.", 80, true},
        {"A.EXAMPLE.COM..", 443, true},    {" plain.test ", 80, true},
        {"x.plain.test", 80, false},       {"10.0.0.1", 22, true},
        {"10.0.0.1", 23, false},           {"10.0.0.2", 22, false},
        {"", 443, false},                  {"plain.test:80", 80, false},
    };
    for (const auto& c : cases) EXPECT_EQ(list.allows(c.host, c.port), c.allowed) << c.host << ":" << c.port;
}

TEST(AllowList, PinnedAddressesAdmitTheirIpsAndAreDialledSorted) {
    auto list = list_of({"localhost:8080"}, false);
    EXPECT_GE(list.pin_dns(), 1u);
    const auto& pinned = list.entries()[0].pinned;
    ASSERT_NE(std::find(pinned.begin(), pinned.end(), IpAddress::v4({127, 0, 0, 1})), pinned.end());

    // A pinned address is admitted as a host of its own, but only with the rule's port 8080.
    EXPECT_TRUE(list.allows("127.0.0.1", 8080));
    EXPECT_FALSE(list.allows("127.0.0.1", 8081));
    EXPECT_FALSE(list.allows("127.0.0.2", 8080));

    // The requested name is normalised like a rule, so 'LOCALHOST.' finds the pinned entry;
    // addresses come back sorted, each with the requested port.
    const auto addrs = list.dial_addrs("LOCALHOST.", 8080);
    ASSERT_FALSE(addrs.empty());
    EXPECT_EQ(addrs.front(), (SocketAddress{IpAddress::v4({127, 0, 0, 1}), 8080}));
    EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
    // A literal address comes back as the single address to dial, with its port.
    EXPECT_EQ(list.dial_addrs("192.0.2.7", 9), (std::vector<SocketAddress>{{IpAddress::v4({192, 0, 2, 7}), 9}}));
}

TEST(AllowList, ALateResolutionNeverYieldsAnInternalAddress) {
    const auto unpinned = list_of({"localhost"}, false);
    // The name still passes allows, but without pinning no address comes back to dial, since
    // localhost resolves only to internal addresses.
    EXPECT_TRUE(unpinned.allows("localhost", 443));
    EXPECT_TRUE(unpinned.dial_addrs("localhost", 443).empty());
}

TEST(IsInternal, CoversThePrivateAndReservedRanges) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0.1.2.3", true},         {"10.0.0.5", true},       {"100.64.0.1", true},      {"100.128.0.1", false},
        {"127.0.0.1", true},       {"169.254.1.1", true},    {"172.16.0.1", true},      {"172.31.255.255", true},
        {"172.32.0.1", false},     {"192.0.2.1", true},      {"192.168.1.1", true},     {"198.18.0.1", true},
        {"198.19.255.255", true},  {"198.20.0.1", false},    {"198.51.100.1", true},    {"203.0.113.9", true},
        {"224.0.0.1", true},       {"255.255.255.255", true}, {"8.8.8.8", false},       {"151.101.0.223", false},
        {"::", true},              {"::1", true},            {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
        {"ff02::1", true},         {"fc00::1", true},        {"fd12:3456::1", true},    {"fe80::1", true},
        {"febf::1", true},         {"fec0::1", true},        {"2606:4700::1", false},   {"::2", false},
        {"192.0.0.8", true},       {"192.0.1.1", false},     {"::ffff:192.0.0.170", true}, {"fe00::1", false},
        {"feff::1", true},         {"64:ff9b::a00:1", true}, {"64:ff9b::808:808", true}, {"64:ff9b::1:0:0", false},
        {"2002:a00:1::1", true},   {"2002:808:808::", true}, {"2003::1", false},        {"2001:db9::1", false},
    };
    for (const auto& [text, internal] : cases) {
        const auto ip = IpAddress::parse(text);
        ASSERT_TRUE(ip.has_value()) << text;
        EXPECT_EQ(is_internal(*ip), internal) << text;
    }
}

TEST(EffectiveEgress, MergesWithoutBlanksOrCaseInsensitiveRepeats) {
    // Entries are trimmed, blanks dropped and later case-insensitive repeats discarded, keeping
    // the first spelling: 'B.com' stays while 'b.COM' and 'A.COM' go. When the first list has no
    // non-blank entry the result is empty, whatever the second holds.
    EXPECT_EQ(effective_egress({" a.com ", "B.com", "", "b.COM"}, {"A.COM", " c.com", "  "}),
              (std::vector<std::string>{"a.com", "B.com", "c.com"}));
    EXPECT_TRUE(effective_egress({" ", ""}, {"c.com"}).empty());
    EXPECT_TRUE(effective_egress({}, {"c.com"}).empty());
}

// ---- ClientHello --------------------------------------------------------

using Scan = ClientHelloScan::Status;

TEST(ClientHello, ReadsTheServerNameOnlyFromAWellFormedOne) {
    struct Case {
        std::string what, opening;
        Scan status;
        std::optional<std::string> server_name;
    };
    const std::string real = openssl_client_hello("pypi.org");
    // Skips the five-byte record header, leaving the bare handshake message.
    const std::string real_message = real.substr(5);  // OpenSSL writes it in one record
    const std::string sni = server_names(host_name("pypi.org"));
    const std::string message = client_hello(len16(sni));
    // Header 01 00 3f f7 declares a 0x3ff7 = 16375-byte body; adding its own four bytes and the
    // record's five gives exactly 16384, so the scan is still awaiting the body, while 3f f8 goes
    // one byte over and is Malformed. A name containing a NUL is still reported whole, NUL
    // included.
    const std::vector<Case> cases = {
        {"OpenSSL's, naming a host", real, Scan::Complete, "pypi.org"},
        {"OpenSSL's, naming none", openssl_client_hello(nullptr), Scan::Complete, std::nullopt},
        {"OpenSSL's, a byte per record", records(real_message, 1), Scan::Complete, "pypi.org"},
        {"records after its own", real + bytes("\x17\x03\x03\0\x01x"), Scan::Complete, "pypi.org"},
        {"without extensions", records(client_hello("")), Scan::Complete, std::nullopt},
        {"extensions without a name", records(client_hello(len16(bytes("\0\x17\0\0")))), Scan::Complete, std::nullopt},
        {"a name with a NUL", records(client_hello(len16(server_names(host_name(bytes("pypi.org\0.evil")))))),
         Scan::Complete, bytes("pypi.org\0.evil")},
        {"as large as the proxy reads", records(bytes("\x01\0\x3f\xf7")), Scan::Incomplete, std::nullopt},

        {"HTTP", "GET / HTTP/1.1\r\n\r\n", Scan::NotTls, std::nullopt},
        {"SSH", "SSH-2.0-OpenSSH_9.2\r\n", Scan::NotTls, std::nullopt},
        {"an SSLv2-style hello", bytes("\x80\x2e\x01\x03\x01"), Scan::NotTls, std::nullopt},

        {"record version 2", bytes("\x16\x02"), Scan::Malformed, std::nullopt},
        {"an empty record", bytes("\x16\x03\x01\0\0") + real, Scan::Malformed, std::nullopt},
        {"a record over 16384 bytes", bytes("\x16\x03\x01\x40\x01"), Scan::Malformed, std::nullopt},
        {"a ServerHello", records("\x02" + message.substr(1)), Scan::Malformed, std::nullopt},
        {"larger than the proxy reads", records(bytes("\x01\0\x3f\xf8")), Scan::Malformed, std::nullopt},
        {"a byte after it in its record", records(message + "x"), Scan::Malformed, std::nullopt},
        {"an alert inside it", records(message.substr(0, 10)) + bytes("\x15\x03\x03\0\x02\x02\x28"),
         Scan::Malformed, std::nullopt},
        {"a session id of 33 bytes",
         records(client_hello("", "\x21" + std::string(33, 's') + bytes("\0\x02\x13\x01\x01\0"))), Scan::Malformed,
         std::nullopt},
        {"a session id past the end", records(client_hello("", "\x20")), Scan::Malformed, std::nullopt},
        {"half a cipher suite", records(client_hello("", bytes("\0\0\x03\x13\x01\x13\x01\0"))), Scan::Malformed,
         std::nullopt},
        {"no cipher suite", records(client_hello("", bytes("\0\0\0\x01\0"))), Scan::Malformed, std::nullopt},
        {"no compression method", records(client_hello("", bytes("\0\0\x02\x13\x01\0"))), Scan::Malformed,
         std::nullopt},
        {"bytes after the extensions", records(client_hello(u16(2) + sni)), Scan::Malformed, std::nullopt},
        {"extensions shorter than said", records(client_hello(u16(sni.size() + 1) + sni)), Scan::Malformed,
         std::nullopt},
        {"an extension shorter than said",
         records(client_hello(len16(bytes("\0\0") + u16(50) + len16(host_name("pypi.org"))))), Scan::Malformed,
         std::nullopt},
        {"a name list longer than said",
         records(client_hello(len16(bytes("\0\0") + len16(u16(5) + host_name("pypi.org"))))), Scan::Malformed,
         std::nullopt},
        {"a host name shorter than said", records(client_hello(len16(server_names(bytes("\0\0\x3c") + "pypi.org")))),
         Scan::Malformed, std::nullopt},
        {"two server_name extensions", records(client_hello(len16(sni + server_names(host_name("evil.test"))))),
         Scan::Malformed, std::nullopt},
        {"two host names", records(client_hello(len16(server_names(host_name("pypi.org") + host_name("evil.test"))))),
         Scan::Malformed, std::nullopt},
        {"another name type", records(client_hello(len16(server_names("\x01" + len16("pypi.org"))))), Scan::Malformed,
         std::nullopt},
        {"an empty host name", records(client_hello(len16(server_names(host_name(""))))), Scan::Malformed,
         std::nullopt},
        {"an empty name list", records(client_hello(len16(server_names("")))), Scan::Malformed, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both status and server name are compared, and in every case only a Complete scan carries
        // a name.
        const auto scan = scan_client_hello(c.opening);
        EXPECT_EQ(scan.status, c.status) << c.what;
        EXPECT_EQ(scan.server_name, c.server_name) << c.what;
    }
}

TEST(ClientHello, EveryPartOfOneIsIncomplete) {
    // Every strict prefix, down to the empty string, must read as Incomplete, both for OpenSSL's
    // single record and for the same message cut into 7-byte records, so a partial opening is
    // never ruled on.
    const std::string real = openssl_client_hello("pypi.org");
    for (const auto& whole : {real, records(real.substr(5), 7)})
        for (std::size_t size = 0; size < whole.size(); ++size)
            EXPECT_EQ(scan_client_hello(whole.substr(0, size)).status, Scan::Incomplete) << size;
}

// ---- the proxy ------------------------------------------------------------

TEST(EgressProxy, RepliesToEachKindOfRequest) {
    EchoServer upstream;
    const auto up = std::to_string(upstream.port());
    auto proxy = start_proxy(list_of({"localhost", "127.0.0.1:" + up}));
    struct Case {
        std::string request, status;
    };
    // The method is matched regardless of case and '+' before a port is accepted. Unlisted or
    // merely similar hosts get 403, as does a host after '@' userinfo. An unparseable target gets
    // 400: relative path, non-http scheme, port out of range or empty, CONNECT without port, empty
    // line. Non-text bytes in a host still parse and are refused with 403.
    const std::vector<Case> cases = {
        {"CONNECT 127.0.0.1:" + up + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Connection Established"},
        {"connect localhost:+" + up + " HTTP/1.1\r\n\r\n", "HTTP/1.1 200 Connection Established"},
        {"CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"CONNECT unlisted.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"CONNECT localhost.evil.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"CONNECT :" + up + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET http://user@evil.test@127.0.0.1:" + up + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET https://unlisted.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /path HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET ftp://localhost/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET http://localhost:99999/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET http://localhost:/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT localhost HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT localhost:65536 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT localhost:-1 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"CONNECT\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {bytes("CONNECT \xff\xfe\0:443 HTTP/1.1\r\n\r\n"), "HTTP/1.1 403 Forbidden"},
        {bytes("CONNECT localhost\0.evil.test:443 HTTP/1.1\r\n\r\n"), "HTTP/1.1 403 Forbidden"},
        {bytes("\0\x01\x02\x03\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_for(proxy.port(), c.request), c.status) << c.request;
}

TEST(EgressProxy, TunnelsToAPinnedAddress) {
    EchoServer upstream;
    auto proxy = start_proxy(list_of({"localhost:" + std::to_string(upstream.port())}));
    const auto client = dial_local(proxy.port());
    send_text(client.get(), "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply_head(client.get()), "HTTP/1.1 200 Connection Established\r\n\r\n");
    const std::string payload(100000, 'x');
    // The payload may exceed what the sockets buffer, so the echo is read here while the writer
    // thread is still sending.
    std::thread writer([&] {
        send_text(client.get(), payload);
        ::shutdown(client.get(), SHUT_WR);
    });
    EXPECT_EQ(read_to_end(client.get()), payload);
    writer.join();
}

// Opens a tunnel to host:port and sends `opening` in two writes apart (so
// that the proxy may well read it in two), then ends its side.
UniqueFd tunnel_with(std::uint16_t proxy, const std::string& target, const std::string& opening) {
    // Returns the client with its write side shut, so read_to_end ends once the proxy closes the
    // tunnel.
    auto client = dial_local(proxy);
    send_text(client.get(), "CONNECT " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_reply_head(client.get()), "HTTP/1.1 200 Connection Established\r\n\r\n");
    send_text(client.get(), opening.substr(0, opening.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send_text(client.get(), opening.substr(opening.size() / 2));
    ::shutdown(client.get(), SHUT_WR);
    return client;
}

TEST(EgressProxy, ATunnelCarriesOnlyAClientHelloForItsOwnHost) {
    EchoServer upstream;
    const auto up = ":" + std::to_string(upstream.port());
    auto proxy = start_proxy(list_of({"localhost", "127.0.0.1"}));
    const std::string named = openssl_client_hello("localhost");
    struct Case {
        std::string host, opening;
        bool relayed;
    };
    const std::vector<Case> cases = {
        {"localhost", named, true},
        {"LocalHost.", openssl_client_hello("LOCALHOST."), true},
        {"localhost", openssl_client_hello(nullptr), true},
        {"localhost", records(named.substr(5), 1), true},
        {"127.0.0.1", openssl_client_hello(nullptr), true},
        {"localhost", "SSH-2.0-probe\r\n", true},
        {"localhost", openssl_client_hello("evil.test"), false},
        {"localhost", openssl_client_hello("localhost.evil.test"), false},
        {"127.0.0.1", named, false},
        {"localhost", records(client_hello(len16(server_names(host_name(bytes("localhost\0\\\n")))))), false},
        {"localhost", named.substr(0, named.size() - 1), false},
        {"localhost", records(named.substr(5) + "x"), false},
    };
    // Totals the opening bytes expected at the upstream, checked against what stop reports.
    std::size_t relayed = 0;
    for (const auto& c : cases) {
        const auto client = tunnel_with(proxy.port(), c.host + up, c.opening);
        EXPECT_EQ(read_to_end(client.get()), c.relayed ? c.opening : "") << c.host << ", " << c.opening.size();
        if (c.relayed) relayed += c.opening.size();
    }
    // Not even the first part of a refused opening reached the upstream.
    EXPECT_EQ(upstream.stop(), relayed);

    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> rows;
    for (const auto& row : proxy.egress_summary().hosts) {
        EXPECT_EQ(row.port, upstream.port());
        rows.emplace_back(row.host, row.allowed, row.denied);
    }
    EXPECT_EQ(rows, (std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
                        {"127.0.0.1 (TLS ClientHello names localhost)", 0, 1},
                        {"localhost (TLS ClientHello names evil.test)", 0, 1},
                        {"localhost (TLS ClientHello names localhost.evil.test)", 0, 1},
                        {"localhost (TLS ClientHello names localhost\\x00\\x5c\\x0a)", 0, 1},
                        {"localhost (incomplete TLS ClientHello)", 0, 1},
                        {"localhost (malformed TLS ClientHello)", 0, 1},
                        {"localhost", 9, 0},
                        {"127.0.0.1", 2, 0},
                        {"LocalHost.", 1, 0},
                    }));
}

TEST(EgressProxy, AServerThatSpeaksFirstIsHeardBeforeTheClientSpeaks) {
    // The upstream greets before reading, so the tunnel must pass upstream bytes on while the
    // client has sent nothing; otherwise the recv below would stay blocked.
    EchoServer upstream("220 ready\r\n");
    auto proxy = start_proxy(list_of({"127.0.0.1"}));
    const auto client = dial_local(proxy.port());
    send_text(client.get(), "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(read_reply_head(client.get()), "HTTP/1.1 200 Connection Established\r\n\r\n");
    std::string greeting(11, '\0');
    // MSG_WAITALL waits for all 11 bytes of the greeting, which may arrive in parts.
    ASSERT_EQ(::recv(client.get(), greeting.data(), greeting.size(), MSG_WAITALL), 11);
    EXPECT_EQ(greeting, "220 ready\r\n");
    send_text(client.get(), "EHLO box\r\n");
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(client.get()), "EHLO box\r\n");
}

TEST(EgressProxy, AListedNameThatNowResolvesOnlyInternallyGets502) {
    EchoServer upstream;
    // Unpinned, the name passes the list but resolves only to internal addresses, so nothing is
    // dialled: the reply is 502 and the connection still counts as allowed, not denied.
    auto proxy = start_proxy(list_of({"localhost"}, false));
    EXPECT_EQ(status_for(proxy.port(), "CONNECT localhost:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 502 Bad Gateway");
    const auto summary = proxy.egress_summary();
    EXPECT_EQ(summary.total_allowed, 1u);
    EXPECT_EQ(summary.total_denied, 0u);
}

TEST(EgressProxy, ForwardsAnAbsoluteRequestWithItsHeadUnchanged) {
    EchoServer upstream;
    auto proxy = start_proxy(list_of({"localhost"}));
    // The target keeps its odd spelling and the header its spacing; the echo shows the head and
    // body reached the upstream byte for byte.
    const std::string request = "GET http://LocalHost.:" + std::to_string(upstream.port()) +
                                "/a?b=c HTTP/1.1\r\nHost: localhost\r\nX-Odd:  spaced \r\n\r\nbody bytes";
    const auto client = dial_local(proxy.port());
    send_text(client.get(), request);
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(client.get()), request);  // the upstream echoes what it got
}

TEST(EgressProxy, JudgesAnOverlongHeadByItsFirstLine) {
    EchoServer upstream;
    const auto up = std::to_string(upstream.port());
    auto proxy = start_proxy(list_of({"127.0.0.1"}));
    // Builds a 20000-byte head from a valid first line plus one endless header, with no blank line
    // to end it.
    auto overlong = [](const std::string& line) {
        std::string head = line + "X-Filler: ";
        head.resize(20000, 'a');  // no blank line anywhere
        return head;
    };
    // Both targets are listed, so the outcome rests on the first line alone although the head
    // never ends.
    const std::string tunnel = overlong("CONNECT 127.0.0.1:" + up + " HTTP/1.1\r\n");
    const std::string plain = overlong("GET http://127.0.0.1:" + up + "/ HTTP/1.1\r\n");
    struct Case {
        std::string request, reply;
    };
    // A tunnel starts after the first 16385 bytes, so the rest is relayed;
    // a plain request reaches the upstream whole.
    const std::vector<Case> cases = {
        {tunnel, "HTTP/1.1 200 Connection Established\r\n\r\n" + tunnel.substr(16385)},
        {plain, plain},
    };
    for (const auto& c : cases) {
        const auto client = dial_local(proxy.port());
        send_text(client.get(), c.request);
        ::shutdown(client.get(), SHUT_WR);
        EXPECT_EQ(read_to_end(client.get()), c.reply);
    }
    const auto client = dial_local(proxy.port());
    // An unlisted target is refused on its first line as well.
    send_text(client.get(), overlong("CONNECT unlisted.test:443 HTTP/1.1\r\n"));
    EXPECT_EQ(first_line(read_reply_head(client.get())), "HTTP/1.1 403 Forbidden");
}

TEST(EgressProxy, TheSixtyFifthConnectionGets503UntilASlotFrees) {
    auto proxy = start_proxy(list_of({"localhost"}, false));
    std::vector<UniqueFd> silent;
    // Sixty-four connections that never speak fill every slot; the sixty-fifth gets 503.
    for (int i = 0; i < 64; ++i) silent.push_back(dial_local(proxy.port()));
    EXPECT_EQ(status_for(proxy.port(), "CONNECT localhost:1 HTTP/1.1\r\n\r\n"), "HTTP/1.1 503 Service Unavailable");

    // A request on the first silent connection lets its handler finish with 403 and close.
    send_text(silent[0].get(), "CONNECT unlisted.test:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(first_line(read_reply_head(silent[0].get())), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(read_to_end(silent[0].get()), "");
    // The slot is free once the finished thread is counted out.
    std::string status;
    // The slot returns only once the finished thread is counted out, which may lag the close;
    // retries run up to 500 times, 10 ms apart.
    for (int attempt = 0; attempt < 500 && status != "HTTP/1.1 403 Forbidden"; ++attempt) {
        status = status_for(proxy.port(), "CONNECT unlisted.test:443 HTTP/1.1\r\n\r\n");
        if (status != "HTTP/1.1 403 Forbidden") std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, "HTTP/1.1 403 Forbidden");
}

TEST(EgressProxy, SummarisesDenialsFirstInAtMost64Rows) {
    auto proxy = start_proxy(list_of({"localhost"}, false));
    // 100 allowed connections to one destination (answered 502: nothing is
    // pinned), 69 denied destinations once each, one of them twice.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(status_for(proxy.port(), "CONNECT localhost:1 HTTP/1.1\r\n\r\n"), "HTTP/1.1 502 Bad Gateway");
    // Names d00.test to d68.test, one denial each; d50 is then denied again, giving 70 denials
    // over 69 destinations besides the one allowed.
    for (int i = 0; i < 69; ++i) {
        char host[32];
        std::snprintf(host, sizeof host, "d%02d.test", i);
        ASSERT_EQ(status_for(proxy.port(), "CONNECT " + std::string(host) + ":443 HTTP/1.1\r\n\r\n"),
                  "HTTP/1.1 403 Forbidden");
    }
    ASSERT_EQ(status_for(proxy.port(), "CONNECT d50.test:443 HTTP/1.1\r\n\r\n"), "HTTP/1.1 403 Forbidden");

    // Seventy destinations exceed the 64 rows, so the summary is truncated while totals count
    // everything. Rows sort by denials, most first, then by name: d50 with 2, then d00 to d49 and
    // d51 to d63, which fills row 63; the allowed localhost, with 100 connections, drops out.
    const auto summary = proxy.egress_summary();
    EXPECT_TRUE(summary.truncated);
    EXPECT_EQ(summary.total_allowed, 100u);
    EXPECT_EQ(summary.total_denied, 70u);
    ASSERT_EQ(summary.hosts.size(), 64u);
    EXPECT_EQ(summary.hosts[0].host, "d50.test");
    EXPECT_EQ(summary.hosts[0].denied, 2u);
    EXPECT_EQ(summary.hosts[1].host, "d00.test");
    EXPECT_EQ(summary.hosts[63].host, "d63.test");
    for (const auto& row : summary.hosts) {
        EXPECT_EQ(row.port, 443);
        EXPECT_EQ(row.allowed, 0u) << "the busy allowed destination sorts after every denial";
    }
}

TEST(EgressProxy, KeepsRowsForAtMost1024DestinationsButCountsEveryConnection) {
    auto proxy = start_proxy(list_of({"localhost"}, false));
    // Ports 1 to 1024 make 1024 distinct localhost destinations, filling every row the proxy
    // keeps.
    for (int port = 1; port <= 1024; ++port)
        ASSERT_EQ(status_for(proxy.port(), "CONNECT localhost:" + std::to_string(port) + " HTTP/1.1\r\n\r\n"),
                  "HTTP/1.1 502 Bad Gateway");
    // A 1025th destination gets no row but is still counted in total_denied.
    ASSERT_EQ(status_for(proxy.port(), "CONNECT late.test:443 HTTP/1.1\r\n\r\n"), "HTTP/1.1 403 Forbidden");
    const auto summary = proxy.egress_summary();
    EXPECT_TRUE(summary.truncated);
    EXPECT_EQ(summary.total_allowed, 1024u);
    EXPECT_EQ(summary.total_denied, 1u);
    // Only 64 of the kept rows are reported.
    ASSERT_EQ(summary.hosts.size(), 64u);
    EXPECT_EQ(summary.hosts[0].host, "localhost");  // the late destination has no row of its own
}

TEST(EgressProxy, CountsHostsAsReceivedWithTheirPorts) {
    // Rows key on the host as received plus port, so 'LocalHost.' and 'localhost' stay apart, and
    // a GET with no port is counted at 80. With one connection each, rows sort by host in byte
    // order, uppercase first, then by port.
    auto proxy = start_proxy(list_of({"localhost"}, false));
    status_for(proxy.port(), "CONNECT LocalHost.:1 HTTP/1.1\r\n\r\n");
    status_for(proxy.port(), "CONNECT localhost:2 HTTP/1.1\r\n\r\n");
    status_for(proxy.port(), "CONNECT localhost:1 HTTP/1.1\r\n\r\n");
    status_for(proxy.port(), "GET http://localhost/ HTTP/1.1\r\n\r\n");
    const auto summary = proxy.egress_summary();
    EXPECT_FALSE(summary.truncated);
    std::vector<std::pair<std::string, std::uint16_t>> rows;
    for (const auto& row : summary.hosts) rows.emplace_back(row.host, row.port);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::uint16_t>>{
                        {"LocalHost.", 1}, {"localhost", 1}, {"localhost", 2}, {"localhost", 80}}));
}

TEST(EgressProxy, DroppingTheHandleEndsLiveTunnelsAndSilentClients) {
    EchoServer upstream;
    // Wrapped in optional so reset below can drop the handle mid-test.
    auto proxy = std::make_optional(start_proxy(list_of({"127.0.0.1"})));
    const auto tunnel = dial_local(proxy->port());
    send_text(tunnel.get(), "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(first_line(read_reply_head(tunnel.get())), "HTTP/1.1 200 Connection Established");
    const auto silent = dial_local(proxy->port());
    const auto port = proxy->port();

    // Dropping the handle closes the live tunnel and the silent client, both then reading end of
    // file, and closes the listener so a new connection is refused.
    proxy.reset();
    EXPECT_EQ(read_to_end(tunnel.get()), "");
    EXPECT_EQ(read_to_end(silent.get()), "");
    UniqueFd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(refused.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

TEST(EgressProxy, ServesAListenerItIsHanded) {
    EchoServer upstream;
    UniqueFd listener = listen_local();
    const auto port = port_of(listener.get());
    // serve_proxy takes ownership of a socket already listening and reports its port.
    auto proxy = serve_proxy(list_of({"127.0.0.1"}), std::move(listener));
    ASSERT_TRUE(proxy.has_value()) << proxy.error().display();
    EXPECT_EQ(proxy->port(), port);
    EXPECT_EQ(status_for(port, "CONNECT 127.0.0.1:" + std::to_string(upstream.port()) + " HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 Connection Established");

    UniqueFd unbound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A socket never bound or put into listen mode is refused with an I/O error.
    const auto refused = serve_proxy(list_of({"127.0.0.1"}), std::move(unbound));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "I/O error: the egress proxy's socket is not listening");
}

TEST(EgressProxy, FallsBackFromATakenPinnedPort) {
    const UniqueFd taken = listen_local();
    const auto port = port_of(taken.get());
    // Captures standard error to check the note printed when the requested port is taken.
    testing::internal::CaptureStderr();
    // The port is held by taken, so the proxy falls back to an ephemeral port and still succeeds.
    auto proxy = spawn_proxy_on(list_of({"127.0.0.1"}), port);
    const std::string note = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(proxy.has_value()) << proxy.error().display();
    EXPECT_NE(proxy->port(), port);
    EXPECT_EQ(note, "note: egress proxy could not take this box's pinned port " + std::to_string(port) +
                        " (Address already in use (os error 98)); using an ephemeral one — a browser left running by "
                        "an earlier run will report ERR_PROXY_CONNECTION_FAILED until it is restarted\n");
}

}  // namespace
}  // namespace kvo
