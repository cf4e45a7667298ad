// pyproject.toml and uv.toml from a cloned repository or written back by an
// install: the digests of the parts that decide what code an install runs,
// and whether add, remove and lock may resolve in a copy.
#include "config/manifest_digest.h"
#include "targets.h"
#include "base/toml_parse.h"
#include "config/trust.h"
#include "uv/stage.h"

namespace tarn::fuzz {

int manifest(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const std::string uv_toml(text);
    const auto snapshot = PolicySnapshot::of_project(Config{}, text, uv_toml);
    require(snapshot.widenings(snapshot).empty(), "a manifest widens nothing beyond itself");

    const auto parsed = parse_toml(text);
    if (!parsed) {
        require(!snapshot.build_system && !snapshot.tool_uv, "a manifest that does not parse has no digests");
        return 0;
    }
    require(uv::manifest_changes(*parsed, *parsed).empty(), "a manifest has no changes from itself");
    // Digests are of values: a comment added at the end changes none.
    const auto commented = manifest_digests(uv_toml + "\n# a comment\n");
    require(commented.build_system == snapshot.build_system && commented.tool_uv == snapshot.tool_uv,
            "a comment changes no manifest digest");
    return 0;
}

}  // namespace tarn::fuzz
