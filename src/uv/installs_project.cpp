/*
 * Unparsable text counts as installing; otherwise a boolean tool.uv.package decides, or else a
 * build-system table does.
 */
#include "base/toml_parse.h"
#include "uv/cli.h"

namespace tarn::uv {

bool installs_project(std::string_view pyproject) {
    auto doc = parse_toml(pyproject);
    if (!doc) return true;
    if (const auto* package = doc->at_path("tool.uv.package").as_boolean()) return **package;
    return doc->contains("build-system");
}

}  // namespace tarn::uv
