// Which projects cannot be resolved from a copy of their manifest.
#include <fmt/format.h>

#include "base/toml_parse.h"
#include "base/util.h"
#include "uv/stage.h"

namespace tarn::uv {

namespace {

// Yields a reason only for a non-empty dynamic array. Non-string items are skipped, so ["version",
// "readme"] gives "version, readme", and an array of only non-strings still gives a reason with
// empty brackets.
std::optional<std::string> dynamic_metadata(const toml::table& project) {
    const auto* dynamic = project.get_as<toml::array>("dynamic");
    if (dynamic == nullptr || dynamic->empty()) return std::nullopt;
    std::string items;
    for (const auto& item : *dynamic) {
        const auto* text = item.as_string();
        if (text == nullptr) continue;
        items += (items.empty() ? "" : ", ") + util::sanitize(**text);
    }
    return fmt::format("[project] dynamic = [{}] — the build backend must run against your source to produce that "
                       "metadata",
                       items);
}

// Local means a table entry with a "path" key, or with workspace set to the boolean true;
// workspace = false or a non-boolean value does not count.
bool is_local_source(const toml::node& source) {
    const auto* entry = source.as_table();
    if (entry == nullptr) return false;
    const auto* workspace = entry->get_as<bool>("workspace");
    return entry->contains("path") || (workspace != nullptr && **workspace);
}

std::optional<std::string> local_source(const toml::table& tool_uv) {
    const auto* sources = tool_uv.get_as<toml::table>("sources");
    // Only the first local source is reported, so the reason is the same on every run.
    if (sources == nullptr) return std::nullopt;
    // toml::table keeps its keys in ascending order.
    for (const auto& [name, source] : *sources)
        if (is_local_source(source))
            return fmt::format("[tool.uv.sources] '{}' is a local path dependency", util::sanitize(name.str()));
    return std::nullopt;
}

}  // namespace

// Checks run in a fixed order: parse failure, dynamic metadata, no [project] and no [tool.uv], a
// workspace, then local sources. Dynamic metadata is reported even when [tool.uv] would also force
// in-place resolution.
std::optional<std::string> staging_for(std::string_view pyproject) {
    auto doc = parse_toml(pyproject);
    if (!doc) return "pyproject.toml could not be parsed";
    const auto* project = doc->get_as<toml::table>("project");
    // Null when [tool] or [tool.uv] is absent or is not a table.
    const auto* tool_uv = doc->at_path("tool.uv").as_table();
    if (project != nullptr)
        if (auto reason = dynamic_metadata(*project)) return reason;
    if (project == nullptr && tool_uv == nullptr)
        return "pyproject.toml declares no [project] table, so uv needs the real directory";
    // A [project] with no [tool.uv] and no dynamic metadata resolves from a copy.
    if (tool_uv == nullptr) return std::nullopt;
    if (tool_uv->contains("workspace")) return "[tool.uv.workspace] — workspace members live outside the manifest";
    return local_source(*tool_uv);
}

}  // namespace tarn::uv
