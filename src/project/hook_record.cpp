// The startup hooks seen after the last install, kept where no box writes,
// so that the next install reports only what it changed.
#include <fcntl.h>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json_fields.h"
#include "project/startup_hooks.h"
#include "project/state.h"

namespace tarn {

namespace {

std::filesystem::path record_path(const std::filesystem::path& state_dir) { return state_dir / "startup-hooks.json"; }

}  // namespace

std::vector<StartupHook> recorded_hooks(const std::filesystem::path& state_dir) {
    const auto path = record_path(state_dir);
    auto fd = fs::open_regular(path, O_NOFOLLOW);
    if (!fd) return {};
    auto text = fs::read_bounded(std::move(*fd), path);
    if (!text) return {};
    const auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("hooks")) return {};
    return parse_each(&doc["hooks"], hook_from_json).value_or(std::vector<StartupHook>{});
}

Status record_hooks(const std::filesystem::path& state_dir, const std::vector<StartupHook>& hooks) {
    std::string text;
    try {
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        doc["hooks"] = hooks;
        text = doc.dump(2) + "\n";
    } catch (const nlohmann::json::exception& e) {
        return fail(TarnError::other(fmt::format("serializing startup hooks: {}", e.what())));
    }
    return write_atomic(record_path(state_dir), text);
}

}  // namespace tarn
