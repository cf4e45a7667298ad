// Digests of the parts of pyproject.toml that decide what code an install
// runs. They are taken over a canonical text of the parsed values, so layout,
// comments, quoting and key order never change them, while any change of a
// key, a value or a value's type does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn {

struct ManifestDigests {
    std::optional<std::string> build_system;  // [build-system]
    std::optional<std::string> tool_uv;       // [tool.uv]
};

// Both absent when the text does not parse as TOML.
ManifestDigests manifest_digests(std::string_view pyproject);

// uv.toml, which uv reads before [tool.uv]: the digest of all its settings,
// or of its bytes when it does not parse (uv then refuses it, but a change
// still counts).
std::string uv_toml_digest(std::string_view text);

}  // namespace tarn
