// Text from files and child processes on its way to the terminal: whatever
// the bytes, what is printed holds no escape sequence, control character or
// bidirectional override that could make a line say something else.
#include "kvo/error.h"
#include "targets.h"
#include "base/util.h"

namespace tarn::fuzz {

namespace {

// In valid UTF-8: C0 controls but the tab, DEL, embeddings and overrides
// (U+202A to U+202E), isolates (U+2066 to U+2069). C1 controls (U+0080 to
// U+009F) are kept by design.
bool control_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0U; };
    const auto within = [](unsigned value, unsigned low, unsigned high) { return value >= low && value <= high; };
    if ((byte(i) < 0x20 && text[i] != '\t') || byte(i) == 0x7F) return true;
    if (byte(i) != 0xE2) return false;
    return (byte(i + 1) == 0x80 && within(byte(i + 2), 0xAA, 0xAE)) ||
           (byte(i + 1) == 0x81 && within(byte(i + 2), 0xA6, 0xA9));
}

void check_line(std::string_view line) {
    require(kvo::is_valid_utf8(line), "sanitized text is valid UTF-8");
    for (std::size_t i = 0; i < line.size(); ++i)
        require(!control_at(line, i), "sanitized text holds no control character");
}

}  // namespace

int sanitize(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    check_line(util::sanitize(text));
    const std::string lines = util::sanitize_multiline(text);
    for (const auto line : pieces(lines, '\n')) check_line(line);
    return 0;
}

}  // namespace tarn::fuzz
