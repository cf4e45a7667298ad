/*
 * Classifies an IP address as internal when it falls in a reserved, private, loopback, link-local,
 * documentation, multicast or similar range. Such addresses are kept out of freshly resolved dial
 * targets. IPv4 and IPv4-mapped IPv6 addresses share one IPv4 table. Other IPv6 addresses are
 * checked against their own list.
 */
#include <algorithm>
#include <initializer_list>

#include "kvo/egress/proxy.h"

namespace kvo {

namespace {

// Matches addresses whose first `prefix` bits equal those of base. Bytes of base beyond the prefix
// are ignored.
struct Range {
    std::array<std::uint8_t, 16> base;
    unsigned prefix;  // bits
};

bool in_range(const std::array<std::uint8_t, 16>& bytes, const Range& range) {
    for (unsigned bit = 0; bit < range.prefix; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((bytes[bit / 8] & mask) != (range.base[bit / 8] & mask)) return false;
    }
    return true;
}

bool in_any(const std::array<std::uint8_t, 16>& bytes, std::initializer_list<Range> ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return in_range(bytes, r); });
}

// The IPv4 address sits in the first four bytes and the rest are zero. Every prefix here is at
// most 32 bits, so the zeros are never compared.
bool is_internal_v4(const std::array<std::uint8_t, 16>& b) {
    return in_any(b, {{{0}, 8},
                      {{10}, 8},
                      {{100, 64}, 10},
                      {{127}, 8},
                      {{169, 254}, 16},
                      {{172, 16}, 12},
                      {{192, 0, 0}, 24},  // protocol assignments
                      {{192, 0, 2}, 24},
                      {{192, 168}, 16},
                      {{198, 18}, 15},
                      {{198, 51, 100}, 24},
                      {{203, 0, 113}, 24},
                      {{224}, 4},
                      {{240}, 4}});
}

// Matches the form ::ffff:a.b.c.d.
bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) {
    return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
           b[11] == 0xff;
}

}  // namespace

bool is_internal(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (ip.family == IpAddress::Family::V4) return is_internal_v4(b);
    if (is_v4_mapped(b)) {
        std::array<std::uint8_t, 16> v4{};
        // The embedded address is moved to the front, where is_internal_v4 expects it.
        std::copy(b.begin() + 12, b.end(), v4.begin());
        return is_internal_v4(v4);
    }
    // A NAT64 or 6to4 address embeds an IPv4 address that a gateway reaches
    // on the box's behalf, an internal one as readily as any: both ranges are
    // refused whole.
    return in_any(b, {{{}, 128},                  // ::
                      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // ::1
                      {{0x00, 0x64, 0xff, 0x9b}, 96},                            // NAT64
                      {{0x20, 0x02}, 16},                                        // 6to4
                      {{0xff}, 8},
                      {{0xfc}, 7},
                      {{0xfe, 0x80}, 10},
                      {{0xfe, 0xc0}, 10}});  // site-local
}

}  // namespace kvo
