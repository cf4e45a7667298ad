// state.json from a state directory the user may have copied: a record tarn
// reads must survive tarn's own write of it unchanged.
#include "project/state.h"
#include "targets.h"

namespace tarn::fuzz {

int state(const std::uint8_t* data, std::size_t size) {
    const auto parsed = State::parse(as_text(data, size));
    if (!parsed) return 0;
    const auto written = parsed->serialize();
    require(written.has_value(), "a state record tarn read can be written");
    require(State::parse(*written) == parsed, "a written state record reads back unchanged");
    if (parsed->trusted) {
        require(parsed->trusted->widenings(*parsed->trusted).empty(), "a baseline grants nothing beyond itself");
        (void)PolicySnapshot::defaults().widenings(*parsed->trusted);
    }
    return 0;
}

}  // namespace tarn::fuzz
