// Whether rootless Podman is usable, asked once per process. Asking starts
// Podman twice, so a positive answer is kept in a per-user cache file until
// the podman executable on PATH changes.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "container/podman_command.h"
#include "kvo/container/container.h"
#include "support/ascii_text.h"
#include "support/host_env.h"

namespace kvo::container {

namespace fs = std::filesystem;

// Podman must at least start and exit 0 before its info is asked.
bool version_ok() { return podman_status({"podman", "--version"}).has_value(); }

std::optional<Runtime> probe_uncached() {
    if (!version_ok()) return std::nullopt;
    const auto out = podman_status({"podman", "info", "--format", "{{.Host.Security.Rootless}}"});
    // The trimmed output must read exactly "true"; any other answer, or a failed info, means no
    // runtime.
    if (!out || ascii_text::trim(*out) != "true") return std::nullopt;
    return Runtime{"podman", true};
}

std::optional<Fingerprint> podman_fingerprint() {
    const auto path = host_env::text("PATH");
    if (!path) return std::nullopt;
    std::stringstream dirs(*path);
    // PATH entries are tried in order and the first regular file named podman wins; empty entries
    // are skipped.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / "podman";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A negative time or size would not fit the unsigned fingerprint, so the search ends with
        // no fingerprint rather than trying later entries.
        if (st.st_mtime < 0 || st.st_size < 0) return std::nullopt;
        return Fingerprint{candidate, static_cast<std::uint64_t>(st.st_mtime), static_cast<std::uint64_t>(st.st_size)};
    }
    return std::nullopt;
}

std::optional<fs::path> probe_cache_path() {
    const auto runtime_dir = host_env::text("XDG_RUNTIME_DIR");
    // Without a runtime directory there is no cache: probe then asks Podman once in each process
    // and writes nothing.
    if (!runtime_dir || runtime_dir->empty()) return std::nullopt;
    return fs::path(*runtime_dir) / "kvo" / "podman-probe.json";
}

std::optional<Runtime> read_probe_cache(const fs::path& path) {
    // The fingerprint is taken now, so a podman replaced or moved since the cache was written
    // fails a comparison below and forces a fresh probe.
    const auto print = podman_fingerprint();
    if (!print) return std::nullopt;
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // Parsing without exceptions: a truncated or foreign file yields a discarded value, not an
    // object, and counts as no cache.
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto matches = [&](const char* key, std::uint64_t want) {
        return doc.contains(key) && doc[key].is_number_unsigned() && doc[key].get<std::uint64_t>() == want;
    };
    if (!doc.contains("podman_path") || doc["podman_path"] != print->path.string()) return std::nullopt;
    if (!matches("podman_mtime", print->mtime) || !matches("podman_size", print->size)) return std::nullopt;
    // Only a rootless result is accepted from the cache.
    if (!doc.contains("rootless") || doc["rootless"] != true) return std::nullopt;
    if (!doc.contains("bin") || !doc["bin"].is_string()) return std::nullopt;
    return Runtime{doc["bin"].get<std::string>(), true};
}

void write_probe_cache(const fs::path& path, const Runtime& runtime) {
    const auto print = podman_fingerprint();
    if (!print) return;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return;
    nlohmann::ordered_json doc;
    doc["bin"] = runtime.bin;
    doc["podman_mtime"] = print->mtime;
    doc["podman_path"] = print->path.string();
    doc["podman_size"] = print->size;
    doc["rootless"] = runtime.rootless;
    auto tmp = path;
    // For example, podman-probe.json becomes podman-probe.tmp.4242; the pid keeps two processes
    // from writing the same temporary file.
    tmp.replace_extension("tmp." + std::to_string(::getpid()));
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!(out << doc.dump())) return;
    }
    // The rename replaces the cache in one step, so a reader sees the old file or the whole new
    // one; if it fails, the temporary file is removed.
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
}

std::optional<Runtime> probe() {
    // A function-local static: the lambda runs once per process, even with concurrent callers, and
    // its answer is reused, a negative one included.
    static const std::optional<Runtime> runtime = [] {
        const auto cache = probe_cache_path();
        if (cache)
            if (auto cached = read_probe_cache(*cache)) return cached;
        auto fresh = probe_uncached();
        // Only positive answers are written; after a negative one, the next process asks Podman
        // again.
        if (fresh && cache) write_probe_cache(*cache, *fresh);
        return fresh;
    }();
    return runtime;
}

// Any value of KVO_NO_PROBE_CACHE, even an empty one, skips both the file and the per-process
// answer, so each call asks Podman anew.
std::optional<Runtime> probe_for_run() { return std::getenv("KVO_NO_PROBE_CACHE") ? probe_uncached() : probe(); }

// Rootless Podman ignores ceilings on cgroup v1; on v2 it holds those whose
// controllers the user's cgroup is delegated.
BoxLimits limits_held() {
    struct stat st {};
    // cgroup.controllers exists at the cgroup root only on the unified (v2) hierarchy.
    if (::stat("/sys/fs/cgroup/cgroup.controllers", &st) != 0) {
        const std::string why = "rootless Podman ignores it on cgroup v1";
        return BoxLimits{false, false, why, why};
    }
    const auto controllers = podman_status({"podman", "info", "--format", "{{.Host.CgroupControllers}}"});
    const auto delegated = [&](std::string_view name) {
        // A plain substring test on Podman's listing; a failed info counts as nothing delegated.
        return controllers && controllers->find(name) != std::string::npos;
    };
    const std::string why = "the user's cgroup does not delegate it to rootless Podman";
    // A held limit carries an empty reason.
    return BoxLimits{delegated("memory"), delegated("pids"), delegated("memory") ? "" : why,
                     delegated("pids") ? "" : why};
}

std::string limits_note(const HostCaps& host) {
    const auto& held = host.container_limits;
    if (held.memory && held.procs) return "memory and process limits held";
    // When both limits go unenforced for the same reason, as on cgroup v1, one sentence covers
    // them; otherwise each limit is described on its own.
    if (!held.memory && !held.procs && held.memory_detail == held.procs_detail)
        return "memory and process limits NOT enforced: " + held.memory_detail;
    return fmt::format("memory limit {}, process limit {}", held.memory ? "held" : "NOT enforced: " + held.memory_detail,
                       held.procs ? "held" : "NOT enforced: " + held.procs_detail);
}

}  // namespace kvo::container
