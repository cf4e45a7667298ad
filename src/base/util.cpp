/*
 * Implements the text, file and terminal helpers declared in util.h. sanitize decodes text one
 * code point at a time with next_char, drops escape sequences through skip_escape and unprintable
 * characters through printable, and copies each surviving character's original bytes.
 * sanitize_multiline runs it line by line because printable drops line feeds. The file helpers
 * return 0, an absent hash or the text unchanged instead of reporting errors. Progress owns a
 * thread that redraws standard error until the destructor stops and joins it.
 */
#include "base/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/fs.h"
#include "kvo/error.h"
#include "kvo/sha256.h"

namespace tarn::util {

namespace {

constexpr char32_t kEsc = 0x1B;

// Decodes the code point at text[i] (text is valid UTF-8) and advances i.
char32_t next_char(std::string_view text, size_t& i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: below 0x80 one byte, up to 0xDF two, up to 0xEF three,
    // otherwise four. This relies on valid UTF-8 and on i always resting on a character boundary.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The lead byte keeps its payload bits and each continuation byte adds six: for "é", 0xC3 0xA9
    // gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool printable(char32_t c) {
    // Tab is kept, while other characters below 0x20 and DEL are dropped. That includes line
    // breaks, so multi-line text has to go through sanitize_multiline.
    if (c == U'\t') return true;
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0x202A && c <= 0x202E) return false;  // embeddings and overrides
    if (c >= 0x2066 && c <= 0x2069) return false;  // isolates
    return true;
}

// Skips the escape sequence whose ESC was just consumed.
void skip_escape(std::string_view text, size_t& i) {
    // An ESC at the very end of the text consumes nothing more.
    if (i >= text.size()) return;
    char32_t kind = next_char(text, i);
    // ESC [ 3 1 m stops at 'm' (0x6D). A sequence with no final byte runs to the end of the text,
    // so everything after it is dropped.
    if (kind == U'[') {  // CSI: up to a final byte in @..~
        while (i < text.size()) {
            char32_t c = next_char(text, i);
            if (c >= 0x40 && c <= 0x7E) return;
        }
    } else if (kind == U']') {  // OSC: up to BEL or ESC backslash
        while (i < text.size()) {
            char32_t c = next_char(text, i);
            if (c == 0x07) return;
            // Inside OSC, an ESC followed by anything other than a backslash is consumed together
            // with that character, and the scan goes on.
            if (c == kEsc && i < text.size() && next_char(text, i) == U'\\') return;
        }
    }
    // Any other ESC pair: both characters are already consumed.
}

}  // namespace

std::string sanitize(std::string_view raw) {
    // next_char assumes valid UTF-8, so the raw bytes are converted first.
    std::string valid = kvo::lossy_utf8(raw);
    std::string_view text = valid;
    std::string out;
    // The output is a subset of the input's characters copied byte for byte, so it never outgrows
    // text.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        char32_t c = next_char(text, i);
        if (c == kEsc) skip_escape(text, i);
        else if (printable(c)) out.append(text.substr(start, i - start));
    }
    return out;
}

std::string sanitize_multiline(std::string_view text) {
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Lines are rejoined with a bare line feed, so "a\r\nb" becomes "a\nb". A final line break
        // adds no empty line: "a\n" gives "a".
        if (!first) out += '\n';
        out += sanitize(line);
        first = false;
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return out;
}

std::string tail(std::string_view text, size_t n) {
    if (text.size() <= n) return std::string(text);
    // Moving start past continuation bytes keeps the cut on a character boundary, so fewer than n
    // bytes may remain, plus the three-byte "…". With n = 1 on "aé" (3 bytes), start lands on é's
    // second byte, steps past it, and only "…" is returned.
    size_t start = text.size() - n;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return "…" + std::string(text.substr(start));
}

std::string human_bytes(uint64_t n) {
    // 1536 gives "1.5 KiB". Values past the last unit stay in TiB, so 2^50 bytes gives "1024.0
    // TiB".
    if (n < 1024) return fmt::format("{} B", n);
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(n) / 1024.0;
    size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

uint64_t dir_size(const std::filesystem::path& path) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    stdfs::directory_iterator it(path, ec);
    if (ec) return 0;
    uint64_t total = 0;
    for (const auto& entry : it) {
        // symlink_status does not follow links, so a link to a directory is neither counted nor
        // descended into. An error on one entry skips only that entry.
        auto status = entry.symlink_status(ec);
        if (ec) continue;
        if (stdfs::is_regular_file(status)) {
            auto size = entry.file_size(ec);
            if (!ec) total += size;
        } else if (stdfs::is_directory(status)) {
            // An unreadable subdirectory adds 0 through the early return above.
            total += dir_size(entry.path());
        }
    }
    return total;
}

std::optional<std::string> sha256_file(const std::filesystem::path& path) {
    auto fd = fs::open_regular(path, O_NOFOLLOW);
    if (!fd) return std::nullopt;
    struct stat st {};
    // Checking the size first refuses an oversized file before any of it is hashed.
    if (::fstat(fd->get(), &st) != 0 || static_cast<uint64_t>(st.st_size) > fs::kMaxRead) return std::nullopt;

    kvo::Sha256 sha;
    std::vector<char> buf(65536);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        // A read interrupted by a signal is retried rather than treated as failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        // The running total is checked as well, since the file can grow between fstat and the
        // reads.
        total += static_cast<uint64_t>(n);
        if (total > fs::kMaxRead) return std::nullopt;
        sha.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    return sha.hex();
}

std::string expand_tilde(std::string_view text) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0' || !kvo::is_valid_utf8(home)) return std::string(text);
    if (text == "~") return home;
    // Only "~" and "~/..." expand, so "~user/x" stays as written. With HOME=/h, "~/x" gives
    // "/h/x", the slash coming from text.
    if (text.starts_with("~/")) return std::string(home) + std::string(text.substr(1));
    return std::string(text);
}

Progress::Progress(std::string message) {
    // When standard error is not a terminal, no thread is started and the destructor finds nothing
    // to join.
    if (!::isatty(STDERR_FILENO)) return;
    // The thread captures this, so the object must keep its address. Copying is deleted, no move
    // is declared, and start returns the object through guaranteed copy elision.
    spinner_ = std::thread([this, message = std::move(message)] {
        static constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
        auto begin = std::chrono::steady_clock::now();
        for (size_t frame = 0; !stop_.load(); ++frame) {
            float seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - begin).count();
            // Each frame returns to column one with \r and erases the rest of the line with ESC
            // [K, so a shorter redraw leaves no leftovers.
            std::fputs(fmt::format("\r{} {} ({:.0f}s)\x1b[K", kFrames[frame % 10], message, seconds).c_str(),
                       stderr);
            std::fflush(stderr);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
    });
}

Progress::~Progress() {
    // The thread sees the flag only after its current 100 ms sleep, so destruction can block that
    // long. The join makes sure the line is cleared before the owner prints.
    stop_.store(true);
    if (spinner_.joinable()) spinner_.join();
}

}  // namespace tarn::util
