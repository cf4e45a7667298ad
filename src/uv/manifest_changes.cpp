// What an `add` or `remove` changed in pyproject.toml besides the dependency
// lists. uv edits only those, so anything else a staged resolution rewrote was
// done by code that ran during it, and the user hears about it.
#include <functional>
#include <type_traits>

#include "base/util.h"
#include "uv/stage.h"

namespace tarn::uv {

namespace {

bool same(const toml::node* a, const toml::node* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->type() != b->type()) return false;
    return a->visit([b](const auto& value) { return value == *b->as<std::remove_cvref_t<decltype(value)>>(); });
}

// Calls `differs(key, before, after)` for each key whose values differ: the
// keys of `before` in ascending order, then those only `after` has.
void each_difference(const toml::table& before, const toml::table& after,
                     const std::function<void(const std::string&, const toml::node*, const toml::node*)>& differs) {
    for (const auto& [key, value] : before)
        if (!same(&value, after.get(key))) differs(std::string(key.str()), &value, after.get(key));
    for (const auto& [key, value] : after)
        if (!before.contains(key)) differs(std::string(key.str()), nullptr, &value);
}

const toml::table* table_or_null(const toml::node* node) { return node == nullptr ? nullptr : node->as_table(); }

// A copy of the table at `node` without `key`; empty when it is not a table.
toml::table without(const toml::node* node, std::string_view key) {
    const auto* table = table_or_null(node);
    toml::table copy = table == nullptr ? toml::table{} : *table;
    copy.erase(key);
    return copy;
}

void tool_changes(const toml::node* before, const toml::node* after, std::vector<std::string>& out) {
    auto uv_of = [](const toml::node* tool) -> const toml::node* {
        const auto* table = table_or_null(tool);
        return table == nullptr ? nullptr : table->get("uv");
    };
    // [tool.uv.sources] is where uv records a dependency's origin.
    auto uv_before = without(uv_of(before), "sources");
    auto uv_after = without(uv_of(after), "sources");
    if (uv_before != uv_after) out.push_back("[tool.uv]");
    if (without(before, "uv") != without(after, "uv")) out.push_back("[tool] (a section other than uv)");
}

void project_changes(const toml::node* before, const toml::node* after, std::vector<std::string>& out) {
    const auto* project_before = table_or_null(before);
    const auto* project_after = table_or_null(after);
    if ((before != nullptr && project_before == nullptr) || (after != nullptr && project_after == nullptr)) {
        out.push_back("[project]");
        return;
    }
    const toml::table empty;
    each_difference(project_before ? *project_before : empty, project_after ? *project_after : empty,
                    [&](const std::string& key, const toml::node*, const toml::node*) {
                        if (key != "dependencies" && key != "optional-dependencies")
                            out.push_back("[project] " + util::sanitize(key));
                    });
}

}  // namespace

std::vector<std::string> manifest_changes(const toml::table& before, const toml::table& after) {
    std::vector<std::string> out;
    each_difference(before, after, [&](const std::string& key, const toml::node* old, const toml::node* now) {
        if (key == "tool") tool_changes(old, now, out);
        else if (key == "project") project_changes(old, now, out);
        else if (key != "dependency-groups") out.push_back("[" + util::sanitize(key) + "]");
    });
    return out;
}

}  // namespace tarn::uv
