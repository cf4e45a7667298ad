#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kvo/egress/proxy.h"

namespace kvo {

namespace {

using Status = ClientHelloScan::Status;

constexpr unsigned char handshake_record = 0x16;
constexpr unsigned char client_hello_type = 0x01;
constexpr std::size_t record_header = 5;
constexpr std::size_t handshake_header = 4;
constexpr std::size_t max_record = 16384;  // the largest plaintext fragment TLS allows
constexpr std::uint32_t server_name_extension = 0;
constexpr std::uint32_t host_name_type = 0;

// Big-endian fields and length-prefixed vectors, every length checked
// against what is left: the bytes come from the box.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    bool empty() const { return rest_.empty(); }

    std::optional<std::uint32_t> number(std::size_t width) {
        const auto field = take(width);
        if (!field) return std::nullopt;
        std::uint32_t value = 0;
        for (const char c : *field) value = value << 8 | static_cast<unsigned char>(c);
        return value;
    }
    std::optional<std::string_view> take(std::size_t count) {
        if (count > rest_.size()) return std::nullopt;
        const auto field = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return field;
    }
    // A vector whose length is given by the `width` bytes before it.
    std::optional<std::string_view> vector(std::size_t width) {
        const auto length = number(width);
        if (!length) return std::nullopt;
        return take(*length);
    }

private:
    std::string_view rest_;
};

ClientHelloScan malformed() { return {Status::Malformed, std::nullopt}; }
ClientHelloScan incomplete() { return {Status::Incomplete, std::nullopt}; }

// The one host_name of a server_name extension. Another name type, a second
// host name or an empty one is refused: which of several names a server
// would route by is not for the proxy to guess.
std::optional<std::string> host_name(std::string_view extension) {
    Reader outer(extension);
    const auto list = outer.vector(2);
    if (!list || list->empty() || !outer.empty()) return std::nullopt;
    Reader names(*list);
    std::optional<std::string> found;
    while (!names.empty()) {
        const auto type = names.number(1);
        const auto name = names.vector(2);
        if (!type || !name || *type != host_name_type || name->empty() || found) return std::nullopt;
        found = std::string(*name);
    }
    return found;
}

// The ClientHello body, after its handshake header.
ClientHelloScan scan_body(std::string_view body) {
    Reader hello(body);
    const auto version_and_random = hello.take(2 + 32);
    const auto session_id = hello.vector(1);
    const auto cipher_suites = hello.vector(2);
    const auto compression = hello.vector(1);
    if (!version_and_random || !session_id || session_id->size() > 32 || !cipher_suites || cipher_suites->empty() ||
        cipher_suites->size() % 2 != 0 || !compression || compression->empty())
        return malformed();
    if (hello.empty()) return {Status::Complete, std::nullopt};  // no extensions at all

    const auto extensions = hello.vector(2);
    if (!extensions || !hello.empty()) return malformed();
    Reader each(*extensions);
    ClientHelloScan scan{Status::Complete, std::nullopt};
    while (!each.empty()) {
        const auto type = each.number(2);
        const auto data = each.vector(2);
        if (!type || !data) return malformed();
        if (*type != server_name_extension) continue;
        if (scan.server_name) return malformed();  // a second server_name
        scan.server_name = host_name(*data);
        if (!scan.server_name) return malformed();
    }
    return scan;
}

}  // namespace

ClientHelloScan scan_client_hello(std::string_view opening) {
    // Another protocol is told apart by its first byte, which no TLS server
    // would take for a record; from a handshake record's type byte on, the
    // opening must be a ClientHello the proxy can read.
    if (!opening.empty() && static_cast<unsigned char>(opening[0]) != handshake_record)
        return {Status::NotTls, std::nullopt};
    // The handshake message, gathered from as many records as it spans.
    std::string message;
    std::optional<std::size_t> message_size;
    Reader records(opening);
    for (;;) {
        if (records.empty()) return incomplete();
        const auto type = records.number(1);
        if (*type != handshake_record) return malformed();
        const auto major = records.number(1);
        if (!major) return incomplete();
        if (*major != 3) return malformed();
        const auto minor = records.number(1);
        const auto length = records.number(2);
        if (!minor || !length) return incomplete();
        if (*length == 0 || *length > max_record) return malformed();
        const auto fragment = records.take(*length);
        if (!fragment) return incomplete();
        message.append(*fragment);

        if (!message_size && message.size() >= handshake_header) {
            Reader header(message);
            const auto hello_type = header.number(1);
            const auto body_size = header.number(3);
            if (*hello_type != client_hello_type) return malformed();
            // One that cannot fit in what the proxy reads is refused now,
            // rather than after the client has trickled in the limit.
            if (record_header + handshake_header + *body_size > client_hello_limit) return malformed();
            message_size = handshake_header + *body_size;
        }
        // Nothing may share the ClientHello's last record: a server would
        // read it as a further handshake message the proxy never judged.
        if (message_size && message.size() > *message_size) return malformed();
        if (message_size && message.size() == *message_size)
            return scan_body(std::string_view(message).substr(handshake_header));
    }
}

}  // namespace kvo
