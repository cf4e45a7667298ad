// A confined command's output on its way to a receipt: every credential-
// shaped piece is replaced, whatever bytes surround it.
#include <algorithm>

#include "kvo/error.h"
#include "kvo/secrets/redaction.h"
#include "targets.h"

namespace tarn::fuzz {

int redaction(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const std::string redacted = kvo::redact_text(text);
    require(kvo::is_valid_utf8(redacted), "redacted output is valid UTF-8");
    require(std::count(redacted.begin(), redacted.end(), '\n') == std::count(text.begin(), text.end(), '\n'),
            "redaction keeps every line");
    // Each input byte becomes at most one replacement character or one marker.
    require(redacted.size() <= 16 * (text.size() + 1), "redacted output stays within a bound of its input");
    const auto line = text.substr(0, text.find('\n'));
    require(kvo::redact_line(line).find('\n') == std::string::npos, "a redacted line stays one line");
    return 0;
}

}  // namespace tarn::fuzz
