// A tarn project: an ordinary uv project plus a per-project state directory
// outside it. Everything tarn keeps about a project (environment, receipts,
// the trusted policy baseline) lives there, because the run phase may write
// the whole project tree.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "base/error.h"
#include "project/state.h"
#include "config/trust.h"
#include "project/venv_link.h"

namespace tarn {

namespace stdfs = std::filesystem;

struct Project {
    Config config;
    stdfs::path root;  // canonical
    std::string key;
    stdfs::path state_dir;  // {state root}/projects/{key}
    stdfs::path config_path;  // {root}/tarn.toml
    stdfs::path cache_dir;

    // Finds the root at or above `start` (an enclosing uv workspace wins) and opens it.
    static Result<Project> discover(const stdfs::path& start);
    static Result<Project> at(const stdfs::path& root);

    // Creates the state directory (mode 0700) and the cache directories.
    Status ensure_dirs() const;
    // The nearest ancestor of the root that tarn keeps state for.
    std::optional<stdfs::path> enclosing_project() const;

    // state.json; a missing or unusable record reads as a fresh one.
    State load_state() const;
    Status save_state(const State& state) const;
    // Load, change, save under the state lock, so concurrent commands do
    // not lose each other's updates.
    Status update_state(const std::function<void(State&)>& change) const;

    bool venv_exists() const;
    // Whether uv.lock is the one recorded at the last sync; absent when unknown.
    std::optional<bool> lock_is_current(const State& state) const;
    // The interpreter request uv gets: [env] python, else the first line of
    // .python-version. uv would run a path found there, so a request that
    // is not a version is refused, never passed on.
    Result<std::optional<std::string>> python_request() const;
    VenvLink venv_link_status() const;
    Result<VenvLink> ensure_venv_link() const;
    Status replace_venv_directory() const;
    bool venv_has_bytecode() const;

    PolicySnapshot policy_snapshot() const;
    Verdict verdict_against(const PolicySnapshot& snapshot) const;
    Status record_snapshot(const PolicySnapshot& snapshot) const;

    stdfs::path venv_dir() const { return state_dir / "venv"; }
    // uv's cache: shared between projects, or this project's own.
    stdfs::path uv_cache_dir() const {
        return config.install.cache == CacheScope::Shared ? cache_dir / "uv" : state_dir / "cache";
    }
};

// "{slug of the last component}-{12 hex digits of SHA-256 of the path}".
std::string project_key(const stdfs::path& path);
Result<stdfs::path> state_root();
Result<stdfs::path> cache_root();
// `value` of the variable `name`, refused unless absolute.
Result<stdfs::path> absolute_root(std::string_view name, const stdfs::path& value);
// The longest existing prefix canonicalised, the missing rest re-appended.
stdfs::path canonical_ancestor(const stdfs::path& path);
// Refuses a state or cache location inside the project, or a project inside `inner`.
Status refuse_root_inside_project(const stdfs::path& root, const stdfs::path& location, const stdfs::path& inner,
                                  std::string_view name, std::string_view fallback);
// Component-wise: `path` is `base` or lies below it.
bool path_within(const stdfs::path& path, const stdfs::path& base);

}  // namespace tarn
