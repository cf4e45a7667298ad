// A line of receipt.jsonl from a state directory the user may have copied:
// a record tarn reads must survive tarn's own write of it unchanged, and the
// report shows its command line.
#include "cmd/report.h"
#include "exec/receipt.h"
#include "targets.h"

namespace tarn::fuzz {

int receipt(const std::uint8_t* data, std::size_t size) {
    const auto parsed = receipt::parse(as_text(data, size));
    if (!parsed) return 0;
    const auto written = receipt::serialize(*parsed);
    require(written.has_value(), "a receipt tarn read can be written");
    require(written->find('\n') == std::string::npos, "a receipt is written as one line");
    require(receipt::parse(*written) == parsed, "a written receipt reads back unchanged");
    (void)cmd::shorten_command(parsed->argv);
    return 0;
}

}  // namespace tarn::fuzz
