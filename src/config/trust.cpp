/*
 * Reduces a parsed Config, and optionally the project's manifest digests, to a PolicySnapshot in
 * which lists are sorted and deduplicated and defaults are written out, so that two configurations
 * granting the same thing compare equal. of builds the configuration part, of_project adds the
 * manifest part, and with_manifest_from joins the configuration of one snapshot with the manifest
 * of another. to_json and snapshot_from_json store and reload a snapshot. widenings compares a
 * snapshot with a baseline and returns one message per grant that goes beyond it, relying on
 * NetLevel being ordered from narrowest to widest.
 */
#include "config/trust.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "kvo/policy/resolve.h"
#include "config/manifest_digest.h"
#include "base/util.h"
#include "uv/stage.h"

namespace tarn {

using nlohmann::ordered_json;

namespace {

// The spellings of each NetLevel, shared by to_text and read_level so that writing and reading a
// snapshot agree.
constexpr std::array<std::pair<NetLevel, std::string_view>, 3> kLevels{
    {{NetLevel::Deny, "deny"}, {NetLevel::Allowlist, "allowlist"}, {NetLevel::Host, "host"}}};

// Sorting and removing duplicates means that reordering or repeating an entry is not a change:
// {"b", "a", "b"} becomes {"a", "b"}.
std::vector<std::string> normalised(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

// "{NAME}={source}|{inject}|{phases}", spelling out the defaults so that
// writing a default explicitly is not a change.
std::string secret_entry(const std::string& name, const SecretSection& s) {
    // Phases are sorted, so ["shell", "run"] and ["run", "shell"] give the same entry. For a
    // secret API with nothing set the entry is "API=env:TARN_SECRET_API|env|run,shell", identical
    // to writing those values out.
    auto phases = s.phases;
    std::sort(phases.begin(), phases.end());
    return fmt::format("{}={}|{}|{}", name, s.source.value_or("env:TARN_SECRET_" + name), s.inject.value_or("env"),
                       phases.empty() ? "run,shell" : fmt::format("{}", fmt::join(phases, ",")));
}

// An unset value, or text that `parse` cannot read, yields `fallback`, so every limit ends up with
// a number.
template <class Parse>
std::uint64_t parsed_or(const std::optional<std::string>& text, Parse parse, std::uint64_t fallback) {
    if (!text) return fallback;
    auto value = parse(*text);
    return value ? *value : fallback;
}

// Member names here must match the ones read_limits reads back.
ordered_json limits_json(const Limits& l) {
    return {{"mem_bytes", l.mem_bytes},
            {"wall_secs", l.wall_secs},
            {"procs", l.procs},
            {"fsize_bytes", l.fsize_bytes},
            {"cpu_secs", l.cpu_secs}};
}

// An absent member leaves `out` as it was; a malformed one rejects the outer fields, so the whole
// snapshot fails to load.
void read_limits(JsonFields& fields, const char* key, Limits& out) {
    const auto* m = fields.member(key);
    if (m == nullptr) return;
    JsonFields inner(*m);
    inner.get("mem_bytes", out.mem_bytes);
    inner.get("wall_secs", out.wall_secs);
    inner.get("procs", out.procs);
    inner.get("fsize_bytes", out.fsize_bytes);
    inner.get("cpu_secs", out.cpu_secs);
    if (!inner.ok()) fields.reject();
}

// Anything other than one of the kLevels spellings, including a non-string, rejects the snapshot
// instead of defaulting to a level.
void read_level(JsonFields& fields, const char* key, NetLevel& out) {
    const auto* m = fields.member(key);
    if (m == nullptr) return;
    for (const auto& [level, text] : kLevels)
        if (m->is_string() && m->get<std::string>() == text) {
            out = level;
            return;
        }
    fields.reject();
}

// Reports increases only. `before` is printed as a plain number because it can never be kUnbounded
// here, as nothing exceeds the maximum. Run mem 4294967296 → 8589934592 gives "[run.resources]
// mem: 4294967296 → 8589934592".
void resource_widenings(std::string_view section, const Limits& current, const Limits& baseline,
                        std::vector<std::string>& out) {
    const std::array<std::tuple<std::string_view, std::uint64_t, std::uint64_t>, 5> members{{
        {"mem", current.mem_bytes, baseline.mem_bytes},
        {"wall", current.wall_secs, baseline.wall_secs},
        {"procs", current.procs, baseline.procs},
        {"fsize", current.fsize_bytes, baseline.fsize_bytes},
        {"cpu", current.cpu_secs, baseline.cpu_secs},
    }};
    for (const auto& [key, now, before] : members)
        if (now > before)
            out.push_back(fmt::format("[{}] {}: {} → {}", section, key, before,
                                      now == kUnbounded ? std::string("unbounded") : std::to_string(now)));
}

}  // namespace

// Every NetLevel enumerator is in kLevels, so the final return is reached only for a value outside
// them.
std::string_view to_text(NetLevel level) {
    for (const auto& [l, text] : kLevels)
        if (l == level) return text;
    return "deny";
}

// In field order: 4 GiB of memory, 1800 seconds of wall time and 256 processes, with no ceiling on
// file size or CPU time; the install defaults double the first three.
Limits Limits::run_defaults() { return {4294967296, 1800, 256, kUnbounded, kUnbounded}; }
Limits Limits::install_defaults() { return {8589934592, 3600, 512, kUnbounded, kUnbounded}; }

// fsize and cpu fall back to kUnbounded whatever `defaults` holds, and wall = "none", in any case,
// means unbounded. Text that fails to parse falls back just like an unset key.
Limits Limits::of(const ResourceSection& r, const Limits& defaults) {
    Limits l;
    l.mem_bytes = parsed_or(r.mem, kvo::parse_mem, defaults.mem_bytes);
    l.wall_secs = r.wall && is_none_word(*r.wall) ? kUnbounded : parsed_or(r.wall, kvo::parse_wall, defaults.wall_secs);
    l.procs = r.procs.value_or(defaults.procs);
    l.fsize_bytes = parsed_or(r.fsize, kvo::parse_mem, kUnbounded);
    l.cpu_secs = parsed_or(r.cpu, kvo::parse_wall, kUnbounded);
    return l;
}

// version is set to 1 here; a snapshot reloaded from JSON without a version member keeps 0.
PolicySnapshot PolicySnapshot::of(const Config& config) {
    PolicySnapshot s;
    s.version = 1;
    // A host list means Allowlist, except an empty list, which grants nothing and counts as Deny.
    // Otherwise the word decides and run_hosts stays empty.
    if (const auto* hosts = config.run.net.hosts()) {
        s.run_net = hosts->empty() ? NetLevel::Deny : NetLevel::Allowlist;
        s.run_hosts = normalised(*hosts);
    } else {
        s.run_net = std::get<NetWord>(config.run.net.value) == NetWord::Host ? NetLevel::Host : NetLevel::Deny;
    }
    s.run_read = normalised(config.run.fs.read);
    s.run_write = normalised(config.run.fs.write);
    s.run_env_pass = normalised(config.run.env.pass);
    // Any install net other than Host counts as Allowlist.
    s.install_net = config.install.net == InstallNet::Host ? NetLevel::Host : NetLevel::Allowlist;
    s.install_indexes = normalised(config.install.extra_indexes);
    s.install_read = normalised(config.install.read);
    s.install_project_writable = config.install.project_writable;
    s.install_cache_shared = config.install.cache == CacheScope::Shared;
    s.isolation = config.env.isolation;
    s.image = config.env.image;
    s.uv = config.env.uv;
    s.allow_command_secrets = config.env.allow_command_secrets;
    // Each secret becomes one string, so added() reports a new secret, or any altered field of an
    // existing one, as a single entry; the list is sorted after building.
    for (const auto& [name, secret] : config.secrets) s.secrets.push_back(secret_entry(name, secret));
    s.secrets = normalised(std::move(s.secrets));
    s.run_limits = Limits::of(config.run.resources, Limits::run_defaults());
    s.install_limits = Limits::of(config.install.resources, Limits::install_defaults());
    return s;
}

PolicySnapshot PolicySnapshot::of_project(const Config& config, std::string_view pyproject,
                                          const std::optional<std::string>& uv_toml) {
    PolicySnapshot s = of(config);
    // The manifest part is marked seen even when `pyproject` is empty, so a later comparison
    // against this snapshot checks the manifest digests.
    s.manifest_seen = true;
    auto digests = manifest_digests(pyproject);
    s.build_system = std::move(digests.build_system);
    s.tool_uv = std::move(digests.tool_uv);
    if (uv_toml) s.uv_toml = uv_toml_digest(*uv_toml);
    s.in_place = uv::staging_for(pyproject);
    return s;
}

// The snapshot of a default-constructed Config; its manifest part stays unseen.
PolicySnapshot PolicySnapshot::defaults() { return of(Config{}); }

PolicySnapshot PolicySnapshot::with_manifest_from(const PolicySnapshot& other) const {
    // Keeps this snapshot's configuration part and takes all five manifest fields from `other`.
    PolicySnapshot s = *this;
    s.manifest_seen = other.manifest_seen;
    s.build_system = other.build_system;
    s.tool_uv = other.tool_uv;
    s.uv_toml = other.uv_toml;
    s.in_place = other.in_place;
    return s;
}

std::vector<std::string> PolicySnapshot::widenings(const PolicySnapshot& baseline) const {
    // Each check fires only when this snapshot is wider than the baseline; a narrowing produces
    // nothing. The NetLevel comparisons use the enum order Deny < Allowlist < Host.
    std::vector<std::string> out;
    if (run_net > baseline.run_net)
        out.push_back(fmt::format("[run] net: {} → {}", to_text(baseline.run_net), to_text(run_net)));
    if (install_net > baseline.install_net)
        out.push_back(fmt::format("[install] net: {} → {}", to_text(baseline.install_net), to_text(install_net)));
    // A level that grew already says everything about its hosts.
    if (run_net >= baseline.run_net) added("[run] net", run_hosts, baseline.run_hosts, out);
    added("[run.fs] read", run_read, baseline.run_read, out);
    added("[run.fs] write", run_write, baseline.run_write, out);
    added("[run.env] pass", run_env_pass, baseline.run_env_pass, out);
    // Indexes are reported unless the install level narrowed, matching the run hosts check above.
    if (install_net >= baseline.install_net)
        added("[install] extra-indexes", install_indexes, baseline.install_indexes, out);
    added("[install] read", install_read, baseline.install_read, out);
    added("[secrets]", secrets, baseline.secrets, out);
    if (install_project_writable && !baseline.install_project_writable)
        out.emplace_back("[install] project-writable: false → true (build backends may edit your source)");
    if (install_cache_shared && !baseline.install_cache_shared)
        out.emplace_back("[install] cache: project → shared (an install here can affect other projects)");
    if (allow_command_secrets && !baseline.allow_command_secrets)
        out.emplace_back(
            "[env] allow-command-secrets: false → true (secret sources may run host code OUTSIDE the sandbox)");
    resource_widenings("run.resources", run_limits, baseline.run_limits, out);
    resource_widenings("install.resources", install_limits, baseline.install_limits, out);
    // Without a manifest in the baseline there is nothing to compare against, so manifest
    // differences are not reported.
    if (baseline.manifest_seen) {
        if (build_system != baseline.build_system)
            out.emplace_back(
                "[build-system] in pyproject.toml changed — this names the code that runs during an install");
        if (tool_uv != baseline.tool_uv)
            out.emplace_back(
                "[tool.uv] in pyproject.toml changed — these settings decide what an install builds from source, and "
                "therefore what code it executes");
        if (uv_toml != baseline.uv_toml)
            out.emplace_back(
                "uv.toml in the project changed — uv reads its settings before [tool.uv], and they decide what an "
                "install builds from source, and therefore what code it executes");
        // Reported only when in-place resolving is now needed and its reason differs from the
        // baseline's; no longer needing it produces nothing.
        if (in_place && in_place != baseline.in_place)
            out.push_back(fmt::format("pyproject.toml now needs resolving in your project directory ({}) — `tarn "
                                      "add`, `remove` and `lock` would run build backends with write access to your "
                                      "source",
                                      *in_place));
    }
    // Unlike the checks above, these report a change in either direction, including setting or
    // clearing the value.
    changed("[env] uv (the binary tarn runs)", uv, baseline.uv, out);
    changed("[env] isolation", isolation, baseline.isolation, out);
    changed("[env] image", image, baseline.image, out);
    return out;
}

void added(std::string_view label, const std::vector<std::string>& current, const std::vector<std::string>& baseline,
           std::vector<std::string>& out) {
    // Each item costs a linear search of the baseline. Entries are sanitised because they come
    // from user files; items found in the baseline are skipped.
    std::vector<std::string> entries;
    for (const auto& item : current)
        if (std::find(baseline.begin(), baseline.end(), item) == baseline.end())
            entries.push_back(util::sanitize(item));
    if (!entries.empty()) out.push_back(fmt::format("{}: added {}", label, fmt::join(entries, ", ")));
}

void changed(std::string_view label, const std::optional<std::string>& current,
             const std::optional<std::string>& baseline, std::vector<std::string>& out) {
    if (current == baseline) return;
    // An unset side is shown as "unset", e.g. "[env] isolation: unset → process".
    auto shown = [](const std::optional<std::string>& v) { return v ? util::sanitize(*v) : std::string("unset"); };
    out.push_back(fmt::format("{}: {} → {}", label, shown(baseline), shown(current)));
}

void to_json(ordered_json& j, const PolicySnapshot& s) {
    // Unset optional texts become JSON null; member names must match the ones snapshot_from_json
    // reads.
    auto optional_text = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); };
    j = ordered_json::object();
    j["version"] = s.version;
    j["run_net"] = to_text(s.run_net);
    j["run_hosts"] = s.run_hosts;
    j["run_read"] = s.run_read;
    j["run_write"] = s.run_write;
    j["run_env_pass"] = s.run_env_pass;
    j["install_net"] = to_text(s.install_net);
    j["install_indexes"] = s.install_indexes;
    j["install_read"] = s.install_read;
    j["install_project_writable"] = s.install_project_writable;
    j["install_cache_shared"] = s.install_cache_shared;
    j["isolation"] = optional_text(s.isolation);
    j["image"] = optional_text(s.image);
    j["uv"] = optional_text(s.uv);
    j["allow_command_secrets"] = s.allow_command_secrets;
    j["secrets"] = s.secrets;
    j["run_limits"] = limits_json(s.run_limits);
    j["install_limits"] = limits_json(s.install_limits);
    j["build_system"] = optional_text(s.build_system);
    j["manifest_seen"] = s.manifest_seen;
    j["tool_uv"] = optional_text(s.tool_uv);
    j["uv_toml"] = optional_text(s.uv_toml);
    j["in_place"] = optional_text(s.in_place);
}

std::optional<PolicySnapshot> snapshot_from_json(const ordered_json& j) {
    // Missing members keep the PolicySnapshot defaults, so a record lacking some members still
    // loads. A member of the wrong type only marks the fields as failed; all members are read, and
    // ok() is checked once at the end.
    PolicySnapshot s;
    JsonFields f(j);
    f.get("version", s.version);
    read_level(f, "run_net", s.run_net);
    f.get("run_hosts", s.run_hosts);
    f.get("run_read", s.run_read);
    f.get("run_write", s.run_write);
    f.get("run_env_pass", s.run_env_pass);
    read_level(f, "install_net", s.install_net);
    f.get("install_indexes", s.install_indexes);
    f.get("install_read", s.install_read);
    f.get("install_project_writable", s.install_project_writable);
    f.get("install_cache_shared", s.install_cache_shared);
    f.get("isolation", s.isolation);
    f.get("image", s.image);
    f.get("uv", s.uv);
    f.get("allow_command_secrets", s.allow_command_secrets);
    f.get("secrets", s.secrets);
    read_limits(f, "run_limits", s.run_limits);
    read_limits(f, "install_limits", s.install_limits);
    f.get("build_system", s.build_system);
    f.get("manifest_seen", s.manifest_seen);
    f.get("tool_uv", s.tool_uv);
    f.get("uv_toml", s.uv_toml);
    f.get("in_place", s.in_place);
    if (!f.ok()) return std::nullopt;
    return s;
}

}  // namespace tarn
