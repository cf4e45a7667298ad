// tarn.toml from a cloned repository: parsed strictly, validated, and turned
// into the snapshot that the trust guard compares and state.json keeps.
#include "config/config.h"
#include "targets.h"
#include "config/trust.h"
#include "base/util.h"

namespace tarn::fuzz {

int config(const std::uint8_t* data, std::size_t size) {
    auto parsed = Config::parse(as_text(data, size));
    if (!parsed) {
        (void)util::sanitize_multiline(parsed.error());
        return 0;
    }
    if (!parsed->validate("tarn.toml")) return 0;
    const auto snapshot = PolicySnapshot::of(*parsed);
    require(snapshot.widenings(snapshot).empty(), "a policy grants nothing beyond itself");
    (void)snapshot.widenings(PolicySnapshot::defaults());
    const nlohmann::ordered_json recorded = snapshot;
    require(snapshot_from_json(recorded) == snapshot, "the trusted snapshot reads back as recorded");
    return 0;
}

}  // namespace tarn::fuzz
