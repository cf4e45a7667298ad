// The first bytes code in the box sends into a CONNECT tunnel. The proxy
// judges them as they arrive, so a verdict must not depend on how the client
// cuts them: once final, more bytes never change it.
#include "kvo/egress/proxy.h"
#include "targets.h"

namespace tarn::fuzz {

int client_hello(const std::uint8_t* data, std::size_t size) {
    const std::string_view opening = as_text(data, size);
    const auto scan = kvo::scan_client_hello(opening);
    if (scan.status == kvo::ClientHelloScan::Status::Incomplete) return 0;
    if (scan.status != kvo::ClientHelloScan::Status::Complete)
        require(!scan.server_name, "only a complete ClientHello names a server");
    const auto longer = kvo::scan_client_hello(std::string(opening) + "\x16\x03\x01\x00\x05more");
    require(longer.status == scan.status && longer.server_name == scan.server_name,
            "bytes after a final verdict do not change it");
    return 0;
}

}  // namespace tarn::fuzz
