/*
 * Formats operating-system errors and library failures as text, and checks or repairs UTF-8.
 * valid_sequence is the one decoder: is_valid_utf8 fails at its first zero, while lossy_utf8
 * replaces just that byte with U+FFFD and retries at the next. KvoError::display picks its wording
 * by the alternative it holds, passing IoAt paths through display_path and so through lossy_utf8.
 */
#include "kvo/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kvo {

SysError SysError::last() { return from_errno(errno); }

std::string SysError::display() const {
    // Code 0 marks a SysError made from a message, which is shown with no os error suffix.
    if (code_ == 0) return message_;
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code_, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, code_);
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t valid_sequence(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t len;
    // lo and hi bound the second byte only; E0, ED, F0 and F4 narrow them to refuse overlong
    // forms, surrogates and values past U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c == 0xED) { len = 3; hi = 0x9F; }  // no UTF-16 surrogates
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return len;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t n = valid_sequence(bytes, i);
        if (n == 0) {
            // Only the first byte is replaced, so F0 41 becomes U+FFFD then A: F0 needs four
            // bytes, finds two, and 41 is then read on its own.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        size_t n = valid_sequence(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string KvoError::display() const {
    struct Visitor {
        std::string operator()(const Metadata& e) const { return "Metadata error: " + e.message; }
        std::string operator()(const Io& e) const { return "I/O error: " + e.source.display(); }
        std::string operator()(const IoAt& e) const {
            return fmt::format("I/O error at {}: {}", display_path(e.path), e.source.display());
        }
        std::string operator()(const Internal& e) const { return "Internal kvo error: " + e.message; }
    };
    return std::visit(Visitor{}, kind_);
}

}  // namespace kvo
