/*
 * Compares, describes and serialises startup hooks. Hooks are keyed by kind and path; hook_changes
 * diffs two lists by that key, and apply_changes replays such a diff onto the older list to
 * rebuild the newer one. The two name tables map each enum to the string to_json writes, so
 * hook_from_json and change_from_json read back exactly those names.
 */
#include "project/startup_hooks.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json_fields.h"

namespace tarn {

using nlohmann::ordered_json;

namespace {

using Kind = StartupHook::Kind;
using Change = HookChange::Change;

constexpr std::array<std::pair<Kind, std::string_view>, 4> kKinds{{{Kind::Pth, "pth"},
                                                                  {Kind::Customize, "customize"},
                                                                  {Kind::Script, "script"},
                                                                  {Kind::Unexamined, "unexamined"}}};
constexpr std::array<std::pair<Change, std::string_view>, 3> kChanges{
    {{Change::New, "new"}, {Change::Changed, "changed"}, {Change::Gone, "gone"}}};

template <class T, std::size_t N>
std::string_view name_of(const std::array<std::pair<T, std::string_view>, N>& names, T value) {
    for (const auto& [v, text] : names)
        if (v == value) return text;
    // A value missing from the table is named as the first entry.
    return names.front().second;
}

template <class T, std::size_t N>
std::optional<T> value_of(const std::array<std::pair<T, std::string_view>, N>& names, std::string_view text) {
    for (const auto& [v, name] : names)
        if (name == text) return v;
    // Unknown text gives no value, which makes the caller reject the whole entry.
    return std::nullopt;
}

using Key = std::pair<Kind, std::string>;
// The same path under two kinds makes two distinct hooks.
Key key_of(const StartupHook& hook) { return {hook.kind, hook.path}; }

std::map<Key, const StartupHook*> by_key(const std::vector<StartupHook>& hooks) {
    std::map<Key, const StartupHook*> out;
    // emplace keeps the first hook for a key; later duplicates in the list are ignored.
    for (const auto& hook : hooks) out.emplace(key_of(hook), &hook);
    return out;
}

// The owner, the digest and a recognised harmless .pth are what a change is;
// the host's PATH differs between shells, so what a command shadows is not.
bool differs(const StartupHook& a, const StartupHook& b) { return a.digest != b.digest || a.benign != b.benign; }

std::string owner_text(const StartupHook& hook) {
    return hook.owner ? "from " + *hook.owner : std::string("from no installed package");
}

std::string effect(const StartupHook& hook) {
    switch (hook.kind) {
        case Kind::Pth:
            if (hook.benign) return "is benign: " + *hook.benign;
            return "runs code at every Python start";
        case Kind::Customize: return "runs code at every Python start";
        case Kind::Script:
            if (hook.shadows) return fmt::format("is a command named like {} on your PATH", *hook.shadows);
            return "is a command";
        case Kind::Unexamined: break;
    }
    return "holds more than tarn examines; hooks beyond that were not looked for";
}

}  // namespace

std::vector<HookChange> hook_changes(const std::vector<StartupHook>& before, const std::vector<StartupHook>& after) {
    const auto old = by_key(before);
    const auto now = by_key(after);
    std::vector<HookChange> changes;
    // A key only in `after` is new; a key in both counts as changed only when digest or benign
    // differ.
    for (const auto& [key, hook] : now) {
        auto it = old.find(key);
        if (it == old.end()) changes.push_back({Change::New, *hook});
        else if (differs(*it->second, *hook)) changes.push_back({Change::Changed, *hook});
    }
    // An Unexamined entry means the scan was partial, so a hook absent from `after` may just be
    // unseen; then nothing is reported gone.
    const bool whole =
        std::none_of(after.begin(), after.end(), [](const auto& h) { return h.kind == Kind::Unexamined; });
    for (const auto& [key, hook] : old)
        if (whole && !now.contains(key)) changes.push_back({Change::Gone, *hook});
    // The maps iterate in key order and gone entries come last; stable sorting by path alone keeps
    // that order among entries sharing a path.
    std::stable_sort(changes.begin(), changes.end(),
                     [](const HookChange& a, const HookChange& b) { return a.hook.path < b.hook.path; });
    return changes;
}

std::vector<StartupHook> apply_changes(std::vector<StartupHook> before, const std::vector<HookChange>& changes) {
    for (const auto& change : changes) {
        // Every entry with the change's key is removed, so a changed hook replaces the old one and
        // a gone hook leaves none behind.
        std::erase_if(before, [&](const StartupHook& h) { return key_of(h) == key_of(change.hook); });
        if (change.change != Change::Gone) before.push_back(change.hook);
    }
    // Sorting by key gives the same order the diff's maps use, whatever order the changes came in.
    std::sort(before.begin(), before.end(), [](const auto& a, const auto& b) { return key_of(a) < key_of(b); });
    return before;
}

std::string describe(const StartupHook& hook) {
    // An unexamined directory has no owner part.
    if (hook.kind == Kind::Unexamined) return fmt::format("{} {}", hook.path, effect(hook));
    return fmt::format("{} ({}) {}", hook.path, owner_text(hook), effect(hook));
}

std::string describe(const HookChange& change) {
    switch (change.change) {
        case Change::New: return "new startup hook: " + describe(change.hook);
        case Change::Changed: return "changed startup hook: " + describe(change.hook);
        case Change::Gone: break;
    }
    // A gone hook no longer runs, so only its path and owner are shown.
    return fmt::format("startup hook gone: {} ({})", change.hook.path, owner_text(change.hook));
}

void to_json(ordered_json& j, const StartupHook& hook) {
    j = ordered_json::object();
    j["kind"] = name_of(kKinds, hook.kind);
    j["path"] = hook.path;
    // A missing owner is written as an explicit null, while benign and shadows are left out when
    // absent.
    j["owner"] = hook.owner ? ordered_json(*hook.owner) : ordered_json();
    j["digest"] = hook.digest;
    if (hook.benign) j["benign"] = *hook.benign;
    if (hook.shadows) j["shadows"] = *hook.shadows;
}

void to_json(ordered_json& j, const HookChange& change) {
    j = ordered_json::object();
    j["change"] = name_of(kChanges, change.change);
    // The hook's fields are merged into the same object as "change", so a change record is flat.
    j.update(ordered_json(change.hook));
}

std::optional<StartupHook> hook_from_json(const ordered_json& j) {
    JsonFields fields(j);
    std::string kind;
    StartupHook hook;
    fields.get("kind", kind);
    fields.get("path", hook.path);
    fields.get("owner", hook.owner);
    fields.get("digest", hook.digest);
    fields.get("benign", hook.benign);
    fields.get("shadows", hook.shadows);
    const auto parsed = value_of(kKinds, kind);
    // Any failure JsonFields reports, or a missing or unknown kind, rejects the entry.
    if (!fields.ok() || !parsed) return std::nullopt;
    hook.kind = *parsed;
    return hook;
}

std::optional<HookChange> change_from_json(const ordered_json& j) {
    JsonFields fields(j);
    std::string change;
    fields.get("change", change);
    const auto parsed = value_of(kChanges, change);
    // The hook is read from the same object, matching the flat layout to_json writes.
    auto hook = hook_from_json(j);
    if (!fields.ok() || !parsed || !hook) return std::nullopt;
    return HookChange{*parsed, std::move(*hook)};
}

}  // namespace tarn
