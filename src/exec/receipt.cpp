/*
 * Builds, appends and reads back one project's receipt log. `Receipts::record` scrubs the run's
 * output and each argument of brokered values and credential-shaped text, fills a `Record` from
 * the plan and the `RunFacts`, finds denials in the scrubbed output, serializes the record to one
 * JSON line and appends it with a single write. `read` splits the log at newlines and keeps each
 * line that `parse` accepts. `record_json` always writes eight members and adds the others only
 * when set or non-empty, so `parse` requires just those eight.
 */
#include "exec/receipt.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_fields.h"
#include "kvo/secrets/redaction.h"
#include "base/util.h"

namespace tarn::receipt {

namespace stdfs = std::filesystem;
using kvo::SysError;
using nlohmann::ordered_json;

namespace {

// Each occurrence of a brokered value is replaced by this marker.
constexpr std::string_view kBrokeredMarker = "«redacted»";
// Shorter values would blank out ordinary text.
constexpr size_t kMinBrokeredBytes = 4;
// The receipt keeps at most this many trailing bytes of a failed or timed-out run's output.
constexpr size_t kTailBytes = 4096;

void replace_all(std::string& text, std::string_view value, std::string_view with) {
    // The search resumes after the inserted marker, so replaced text is never searched again:
    // "xkeyxkey" with value "xkey" becomes two markers. Callers pass only values of at least
    // kMinBrokeredBytes.
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + with.size()))
        text.replace(at, value.size(), with);
}

// Brokered values first (exact), then credential-shaped text by rule.
std::string scrub(std::string_view text, const std::vector<std::string>& brokered) {
    // `redact_text` runs on text where every long-enough brokered value is already the marker.
    std::string out(text);
    for (const auto& value : brokered)
        if (value.size() >= kMinBrokeredBytes) replace_all(out, value, kBrokeredMarker);
    return kvo::redact_text(out);
}

std::uint64_t now_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before the epoch gives a negative count, which is clamped to 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

NetRecord net_record(const kvo::Profile& profile) {
    NetRecord net;
    // A non-empty egress list makes the mode Allowlist whatever `net_mode` says; without one, Host
    // mode is recorded as Host and anything else stays Deny.
    if (!profile.net_egress.empty()) net.mode = NetRecord::Mode::Allowlist;
    else if (profile.net_mode == kvo::NetMode::Host) net.mode = NetRecord::Mode::Host;
    net.egress = profile.net_egress;
    return net;
}

// Command lines and output tails are private to the user: the log is
// created 0600, and O_NOFOLLOW keeps the write off a planted link. A single
// write to an O_APPEND descriptor lands the line whole after every earlier
// one, even while another tarn appends.
Status append_line(const stdfs::path& path, std::string_view line) {
    std::error_code ec;
    // Creating the state directory first lets the first record of a fresh project succeed.
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return fail(TarnError::io(path, SysError::from_errno(ec.value())));
    kvo::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(TarnError::io(path, SysError::last()));
    ssize_t n = 0;
    // Only EINTR is retried. A short write is reported as an error rather than finished with a
    // second write, which could land after another process's line.
    do n = ::write(fd.get(), line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(TarnError::io(path, SysError::last()));
    if (static_cast<size_t>(n) != line.size())
        return fail(TarnError::io(path, SysError::from_message(fmt::format("wrote {} of {} bytes", n, line.size()))));
    return {};
}

std::optional<std::string> read_all(const stdfs::path& path) {
    // Any failure to open or read gives nullopt, which `read` treats as an empty log.
    auto fd = fs::open_regular(path, O_NOFOLLOW);
    if (!fd) return std::nullopt;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

// ---- JSON form ----

constexpr std::array<std::pair<NetRecord::Mode, std::string_view>, 3> kModes{
    {{NetRecord::Mode::Deny, "deny"}, {NetRecord::Mode::Host, "host"}, {NetRecord::Mode::Allowlist, "allowlist"}}};

std::string_view to_text(NetRecord::Mode mode) {
    for (const auto& [value, text] : kModes)
        if (value == mode) return text;
    // A mode missing from kModes is written as "deny".
    return "deny";
}

std::optional<NetRecord::Mode> parse_mode(std::string_view text) {
    for (const auto& [value, name] : kModes)
        if (name == text) return value;
    return std::nullopt;
}

ordered_json verdict_json(const Verdict& verdict) {
    // Two verdicts are plain strings; ByDesign is an object whose one member, "by-design", holds
    // the reason. `parse_verdict` accepts exactly these shapes.
    switch (verdict.kind) {
        case Verdict::Kind::Suggestable: return "suggestable";
        case Verdict::Kind::Unnamed: return "unnamed";
        case Verdict::Kind::ByDesign: break;
    }
    ordered_json j = ordered_json::object();
    j["by-design"] = verdict.reason;
    return j;
}

ordered_json denial_json(const Denial& d) {
    ordered_json j = ordered_json::object();
    j["kind"] = to_text(d.kind);
    j["target"] = d.target;
    j["verdict"] = verdict_json(d.verdict);
    j["evidence"] = d.evidence;
    return j;
}

ordered_json net_json(const NetRecord& net) {
    ordered_json j = ordered_json::object();
    j["mode"] = to_text(net.mode);
    if (!net.egress.empty()) j["egress"] = net.egress;
    if (net.allowed) j["allowed"] = *net.allowed;
    if (net.denied) j["denied"] = *net.denied;
    return j;
}

ordered_json record_json(const Record& r) {
    ordered_json j = ordered_json::object();
    j["ts"] = r.ts;
    j["ts_ms"] = r.ts_ms;
    j["phase"] = r.phase;
    j["tier"] = r.tier;
    j["policy_digest"] = r.policy_digest;
    j["argv"] = r.argv;
    // An absent exit code, as for a signal, leaves the member out entirely rather than writing
    // null.
    if (r.exit_code) j["exit_code"] = *r.exit_code;
    if (r.timed_out) j["timed_out"] = true;
    if (!r.limits_hit.empty()) j["limits_hit"] = r.limits_hit;
    j["wall_ms"] = r.wall_ms;
    if (r.cpu_ms) j["cpu_ms"] = *r.cpu_ms;
    if (r.max_rss_kb) j["max_rss_kb"] = *r.max_rss_kb;
    j["net"] = net_json(r.net);
    if (!r.denials.empty()) {
        j["denials"] = ordered_json::array();
        for (const auto& d : r.denials) j["denials"].push_back(denial_json(d));
    }
    if (r.denials_dropped != 0) j["denials_dropped"] = r.denials_dropped;
    if (!r.notes.empty()) j["notes"] = r.notes;
    if (!r.secrets.empty()) j["secrets"] = r.secrets;
    if (r.output_tail) j["output_tail"] = *r.output_tail;
    if (r.output_dropped_bytes != 0) j["output_dropped_bytes"] = r.output_dropped_bytes;
    if (!r.startup_hooks.empty()) j["startup_hooks"] = r.startup_hooks;
    return j;
}

// False for anything that is not an object, including a line that failed to parse.
bool has_all(const ordered_json& j, std::initializer_list<const char*> keys) {
    return j.is_object() && std::all_of(keys.begin(), keys.end(), [&](const char* k) { return j.contains(k); });
}

// A signed integer member that fits T; absent when missing.
template <class T>
void get_integer(JsonFields& fields, const char* key, std::optional<T>& out) {
    const auto* m = fields.member(key);
    if (m == nullptr || m->is_null()) return;
    // The unsigned branch takes non-negative numbers and the signed branch negative ones; either
    // must fit T. An exit code of -1 is kept, while 3000000000 does not fit int32 and rejects the
    // whole record.
    if (m->is_number_unsigned() && std::in_range<T>(m->get<std::uint64_t>()))
        out = static_cast<T>(m->get<std::uint64_t>());
    else if (m->is_number_integer() && std::in_range<T>(m->get<std::int64_t>()))
        out = static_cast<T>(m->get<std::int64_t>());
    else
        fields.reject();
}

std::optional<Verdict> parse_verdict(const ordered_json& j) {
    if (j == "suggestable") return Verdict::suggestable();
    if (j == "unnamed") return Verdict::unnamed();
    // Exactly one member is allowed, so an object carrying extra keys is not a valid verdict.
    if (j.is_object() && j.size() == 1 && j.contains("by-design") && j["by-design"].is_string())
        return Verdict::by_design(j["by-design"].get<std::string>());
    return std::nullopt;
}

std::optional<Denial> parse_denial(const ordered_json& j) {
    if (!has_all(j, {"kind", "target", "verdict", "evidence"})) return std::nullopt;
    JsonFields fields(j);
    std::string kind;
    Denial d;
    fields.get("kind", kind);
    fields.get("target", d.target);
    fields.get("evidence", d.evidence);
    auto verdict = parse_verdict(j["verdict"]);
    // Any kind other than the two known texts drops this denial, and through `parse_each` the
    // record.
    if (!fields.ok() || !verdict || (kind != "filesystem" && kind != "network")) return std::nullopt;
    d.kind = kind == "network" ? DenialKind::Network : DenialKind::Filesystem;
    d.verdict = std::move(*verdict);
    return d;
}

std::optional<NetRecord> parse_net(const ordered_json& j) {
    if (!has_all(j, {"mode"})) return std::nullopt;
    JsonFields fields(j);
    std::string mode;
    NetRecord net;
    fields.get("mode", mode);
    fields.get("egress", net.egress);
    fields.get("allowed", net.allowed);
    fields.get("denied", net.denied);
    auto parsed = parse_mode(mode);
    if (!fields.ok() || !parsed) return std::nullopt;
    net.mode = *parsed;
    return net;
}

}  // namespace

Receipts::Receipts(const stdfs::path& state_dir)
    : path(state_dir / "receipt.jsonl"), roots{state_dir / "venv", state_dir} {}

Result<Record> Receipts::record(const Plan& plan, RunFacts facts) const {
    // Scrubbed once, up front: denial analysis and the output tail both read this text, so neither
    // carries a brokered value into the log.
    std::string output = scrub(facts.output, facts.brokered_values);
    Record r;
    // `ts` is derived from `ts_ms`, so the two members always describe the same instant.
    r.ts_ms = now_ms();
    r.ts = utc_timestamp(r.ts_ms);
    r.phase = to_text(plan.phase);
    r.tier = kvo::to_text(plan.policy.claim);
    r.policy_digest = plan.digest;
    // A token typed on the command line is as secret as one printed.
    for (const auto& arg : facts.argv) r.argv.push_back(scrub(arg, facts.brokered_values));
    r.exit_code = facts.exit_code;
    r.timed_out = facts.timed_out;
    if (facts.limits_hit.memory) r.limits_hit.emplace_back("mem");
    if (facts.limits_hit.procs) r.limits_hit.emplace_back("procs");
    r.wall_ms = facts.wall_ms;
    r.cpu_ms = facts.cpu_ms;
    r.max_rss_kb = facts.max_rss_kb;
    r.net = net_record(plan.policy.profile);
    auto denials = analyze(output);
    r.denials = std::move(denials.kept);
    r.denials_dropped = denials.dropped;
    for (const auto& note : plan.notes) r.notes.push_back(note.text);
    r.secrets = std::move(facts.secrets);
    // Trailing whitespace is trimmed before taking the tail, so it does not use up the 4096 bytes.
    if (facts.exit_code != 0 || facts.timed_out) r.output_tail = util::tail(trim_end_space(output), kTailBytes);
    r.output_dropped_bytes = facts.output_dropped_bytes;
    r.startup_hooks = std::move(facts.startup_hooks);
    auto line = serialize(r);
    // A record that cannot be serialized or appended is reported as an error and not returned.
    if (!line) return fail(line.error());
    if (auto appended = append_line(path, *line + "\n"); !appended) return fail(appended.error());
    return r;
}

std::vector<Record> Receipts::read() const {
    std::vector<Record> records;
    auto text = read_all(path);
    if (!text) return records;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // A last line without a newline runs to the end of the text; the `min` in the next line
        // stops `remove_prefix` from going past it.
        size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // Blank lines, such as a trailing newline at the end of the log, are skipped.
        if (trim_space(line).empty()) continue;
        if (auto r = parse(line)) records.push_back(std::move(*r));
    }
    return records;
}

Denials Receipts::analyze(std::string_view output) const { return receipt::analyze(output, roots); }

std::string utc_timestamp(std::uint64_t ts_ms) {
    using namespace std::chrono;
    // Milliseconds are floored to whole seconds, so fractions are dropped, never rounded: 1999 ms
    // past a second shows that second.
    sys_seconds t = floor<seconds>(sys_time<milliseconds>(milliseconds(static_cast<std::int64_t>(ts_ms))));
    sys_days day = floor<days>(t);
    year_month_day date(day);
    hh_mm_ss time(t - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

Result<std::string> serialize(const Record& record) {
    try {
        // By default `dump` throws on invalid UTF-8 inside a string; that becomes an error result
        // here instead of an exception.
        return record_json(record).dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(TarnError::other(fmt::format("serializing receipt: {}", e.what())));
    }
}

std::optional<Record> parse(std::string_view line) {
    // With exceptions off, malformed JSON gives a discarded value, which the `has_all` check then
    // rejects.
    auto j = ordered_json::parse(line, nullptr, false);
    if (!has_all(j, {"ts", "ts_ms", "phase", "tier", "policy_digest", "argv", "wall_ms", "net"})) return std::nullopt;
    JsonFields fields(j);
    Record r;
    fields.get("ts", r.ts);
    fields.get("ts_ms", r.ts_ms);
    fields.get("phase", r.phase);
    fields.get("tier", r.tier);
    fields.get("policy_digest", r.policy_digest);
    fields.get("argv", r.argv);
    get_integer(fields, "exit_code", r.exit_code);
    fields.get("timed_out", r.timed_out);
    fields.get("limits_hit", r.limits_hit);
    fields.get("wall_ms", r.wall_ms);
    fields.get("cpu_ms", r.cpu_ms);
    get_integer(fields, "max_rss_kb", r.max_rss_kb);
    fields.get("denials_dropped", r.denials_dropped);
    fields.get("notes", r.notes);
    fields.get("secrets", r.secrets);
    fields.get("output_tail", r.output_tail);
    fields.get("output_dropped_bytes", r.output_dropped_bytes);
    auto net = parse_net(j["net"]);
    auto denials = parse_each(fields.member("denials"), parse_denial);
    auto hooks = parse_each(fields.member("startup_hooks"), change_from_json);
    // Any bad member, a bad net object or a single bad denial or hook change drops the whole line.
    if (!fields.ok() || !net || !denials || !hooks) return std::nullopt;
    r.net = std::move(*net);
    r.denials = std::move(*denials);
    r.startup_hooks = std::move(*hooks);
    return r;
}

}  // namespace tarn::receipt
