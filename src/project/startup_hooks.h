// Startup hooks: what an environment runs without being asked. A .pth file
// with an import line runs at every Python start, so does a sitecustomize or
// usercustomize module, and a command in the environment's bin stands in for
// whatever it is named like. The install commands report what changed since
// the last install, its receipt keeps the same list, `tarn status` lists
// what is there now. The last list seen is kept in the state directory,
// where no confined command writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tarn {

struct StartupHook {
    enum class Kind { Pth, Customize, Script, Unexamined };
    Kind kind = Kind::Pth;
    // Inside the environment, safe to print: "site-packages/foo.pth", "bin/ls".
    std::string path{};
    // "foo 1.2.3": the distribution whose RECORD lists the file.
    std::optional<std::string> owner{};
    // SHA-256 of what the hook runs; empty when it could not be read.
    std::string digest{};
    // Why tarn holds this .pth harmless, when it does.
    std::optional<std::string> benign{};
    // The host command a command of the same name stands in for.
    std::optional<std::string> shadows{};
    bool operator==(const StartupHook&) const = default;
};

struct HookChange {
    enum class Change { New, Changed, Gone };
    Change change = Change::New;
    StartupHook hook{};
    bool operator==(const HookChange&) const = default;
};

// What appeared, changed or went between two lists, in path order. Nothing
// is called gone while `after` holds an unexamined directory.
std::vector<HookChange> hook_changes(const std::vector<StartupHook>& before, const std::vector<StartupHook>& after);
// `before` with `changes` made to it.
std::vector<StartupHook> apply_changes(std::vector<StartupHook> before, const std::vector<HookChange>& changes);

// "site-packages/foo.pth (from foo 1.2.3) runs code at every Python start".
std::string describe(const StartupHook& hook);
// The same, said as a change: "new startup hook: …".
std::string describe(const HookChange& change);

void to_json(nlohmann::ordered_json& j, const StartupHook& hook);
void to_json(nlohmann::ordered_json& j, const HookChange& change);
std::optional<StartupHook> hook_from_json(const nlohmann::ordered_json& j);
std::optional<HookChange> change_from_json(const nlohmann::ordered_json& j);

// The list recorded after the last install: {state}/startup-hooks.json.
// None when it is missing or unreadable, so every hook then counts as new.
std::vector<StartupHook> recorded_hooks(const std::filesystem::path& state_dir);
Status record_hooks(const std::filesystem::path& state_dir, const std::vector<StartupHook>& hooks);

}  // namespace tarn
