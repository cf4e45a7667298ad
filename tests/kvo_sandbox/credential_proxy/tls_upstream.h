// A local HTTPS server for the credential proxy's tests: a certificate made
// on the spot for its address and, if given, a host name (written as the CA
// file the proxy is told to trust), and one canned answer to every request,
// each of which it records.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../policy_test_support.h"
#include "../socket_test_support.h"

namespace kvo::test {

// What one connection sent: head is everything up to and including the first blank line, and body
// is whatever followed it. If the peer closes before a blank line arrives, head holds all bytes
// read and body is empty.
struct ReceivedRequest {
    std::string head;
    std::string body;
};

// Members are initialised in declaration order, and the constructor relies on it: dir_ exists
// before ca_file() is written, key_ before cert_ is signed with it, and listener_ before port_ is
// read from it. acceptor_ comes last and is started only in the constructor body, so the thread
// never sees a half-built object.
class TlsUpstream {
public:
    // Listens on 127.0.0.1 at a port the system chooses, or (as root) at
    // another loopback address and port, where the certificate names host.
    explicit TlsUpstream(const std::string& address = "127.0.0.1", std::uint16_t port = 0, const std::string& host = "")
        : key_(EVP_EC_gen("P-256"), &EVP_PKEY_free),
          cert_(self_signed(key_.get(), address, host), &X509_free),
          context_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free),
          listener_(listen_local(address, port)),
          port_(port_of(listener_.get())) {
        // The certificate and key go onto the context before the acceptor starts, so every
        // handshake presents them.
        SSL_CTX_use_certificate(context_.get(), cert_.get());
        SSL_CTX_use_PrivateKey(context_.get(), key_.get());
        // The CA file is written before the constructor returns, so a test can hand it to the
        // proxy at once. The certificate carries CA:TRUE, so this one file is both the leaf and
        // its own trust anchor.
        const std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(ca_file().c_str(), "w"), &std::fclose);
        PEM_write_X509(out.get(), cert_.get());
        acceptor_ = std::thread([this] { serve_all(); });
    }
    ~TlsUpstream() {
        ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept
        acceptor_.join();
    }
    TlsUpstream(const TlsUpstream&) = delete;
    TlsUpstream& operator=(const TlsUpstream&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path ca_file() const { return dir_.path() / "upstream-ca.pem"; }

    // Written whole to every later request.
    void answer_with(std::string answer) {
        // The acceptor copies answer_ under the same mutex, so a change here applies whole to the
        // next request and never tears one in progress.
        const std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<ReceivedRequest> received() const {
        const std::lock_guard lock(mutex_);
        // Returns a copy, so the caller can inspect it while the acceptor keeps appending.
        return received_;
    }

private:
    // The version field is zero-based, so 2 means X.509 v3, which is needed for extensions.
    // Validity runs from one hour ago to one hour ahead. Subject and issuer are the same name,
    // which makes the certificate self-signed.
    static X509* self_signed(EVP_PKEY* key, const std::string& address, const std::string& host) {
        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarn test"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        const std::string names = "IP:" + address + (host.empty() ? "" : ",DNS:" + host);
        for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, names.c_str()},
                                         std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        return cert;
    }

    static std::string read_some(SSL* ssl) {
        char buffer[65536];
        // Returns at most 65536 bytes per call. Zero or a negative result (close or error) becomes
        // an empty string, which both callers treat as end of input.
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
    }

    // The head, then as many body bytes as its Content-Length says.
    static ReceivedRequest read_request(SSL* ssl) {
        ReceivedRequest request;
        std::string data;
        // Reads until the blank line that ends the head. If the peer closes first, everything read
        // so far is returned as the head.
        while (data.find("\r\n\r\n") == std::string::npos) {
            const auto more = read_some(ssl);
            if (more.empty()) return {data, {}};
            data += more;
        }
        // The + 4 skips the CRLFCRLF itself, so head ends with it. Bytes already read past it are
        // the start of the body.
        const auto end = data.find("\r\n\r\n") + 4;
        request.head = data.substr(0, end);
        request.body = data.substr(end);
        std::size_t length = 0;
        const auto lower = [](std::string text) {
            for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        };
        // Searches a lowered copy so any capitalisation matches; lowering keeps the length, so
        // offsets carry over to the original head. The leading CRLF anchors the match to the start
        // of a header line. 17 is the length of the searched text, so "\r\nContent-Length: 12\r\n"
        // has its spaces skipped and from_chars reads 12, stopping at the CR. If no digits are
        // found, length stays 0.
        if (const auto at = lower(request.head).find("\r\ncontent-length:"); at != std::string::npos) {
            const auto value = request.head.find_first_not_of(' ', at + 17);
            std::from_chars(request.head.data() + value, request.head.data() + request.head.size(), length);
        }
        // Stops once at least length bytes are held, or on close. Extra bytes that came in the
        // same read stay in the body.
        while (request.body.size() < length) {
            const auto more = read_some(ssl);
            if (more.empty()) break;
            request.body += more;
        }
        return request;
    }

    // Serves one connection at a time, each for exactly one request. A failed handshake drops the
    // connection without recording anything. The request is recorded before the answer is written,
    // so a client that has seen the answer finds its request in received().
    void serve_all() {
        for (;;) {
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) return;
            const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_.get()), &SSL_free);
            SSL_set_fd(ssl.get(), connection.get());
            if (SSL_accept(ssl.get()) != 1) continue;
            auto request = read_request(ssl.get());
            std::string answer;
            {
                const std::lock_guard lock(mutex_);
                received_.push_back(std::move(request));
                answer = answer_;
            }
            SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl.get());
        }
    }

    TempDir dir_;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
    std::unique_ptr<X509, decltype(&X509_free)> cert_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_;
    UniqueFd listener_;
    std::uint16_t port_;
    mutable std::mutex mutex_;
    // The default answer's Content-Length of 2 matches its two-byte body "ok".
    std::string answer_ = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::vector<ReceivedRequest> received_;
    std::thread acceptor_;
};

}  // namespace kvo::test
