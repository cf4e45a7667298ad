/*
 * Keeps a project's state record as JSON. parse tolerates missing members but rejects the whole
 * record on malformed text or an unknown value. serialize writes every member back in a fixed
 * order, with empty optionals as null. write_atomic stores the bytes by exclusively creating a
 * temporary file beside the target and retrying on name collisions. commit then writes, flushes,
 * closes and renames that file over the target.
 */
#include "project/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json_fields.h"
#include "kvo/unique_fd.h"

namespace tarn {

using nlohmann::ordered_json;

namespace {

// The single table behind both directions: to_text writes these strings and parse accepts only
// them.
constexpr std::array<std::pair<Provenance, std::string_view>, 3> kProvenances{
    {{Provenance::Absent, "absent"}, {Provenance::Sandboxed, "sandboxed"}, {Provenance::HostInstalled, "host-installed"}}};

std::string_view to_text(Provenance p) {
    for (const auto& [value, text] : kProvenances)
        if (value == p) return text;
    // Reached only by a value outside the table, which is then written as absent.
    return "absent";
}

// An empty optional becomes JSON null, so the key is still written.
ordered_json optional_json(const auto& value) { return value ? ordered_json(*value) : ordered_json(); }

// Unique within the process by the counter, across processes by the pid.
std::string temporary_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch gives 0; otherwise only the nanoseconds within the current second
    // are kept, e.g. 12.000000345 s gives 345.
    std::uint64_t nanos = since_epoch.count() < 0
                              ? 0
                              : static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                    1000000000);
    // Three hex numbers run together with no separator, e.g. pid 0x1f4, nanos 0x159 and counter 0
    // give "1f41590".
    return fmt::format("{:x}{:x}{:x}", static_cast<unsigned>(::getpid()), nanos, counter.fetch_add(1));
}

// Writes, flushes and renames one created temporary file; removes it on failure.
Status commit(kvo::UniqueFd fd, const std::filesystem::path& temporary, const std::filesystem::path& path,
              std::string_view bytes) {
    auto discard = [&](const std::filesystem::path& named, int err) {
        // The descriptor is closed before the temporary name is unlinked.
        fd.reset();
        ::unlink(temporary.c_str());
        return fail(TarnError::io(named, SysError::from_errno(err)));
    };
    if (!fs::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) return discard(temporary, errno);
    // release hands the descriptor to close, so the UniqueFd does not close it a second time, and
    // an error from close is still reported.
    if (::close(fd.release()) != 0) return discard(temporary, errno);
    // A rename failure is reported against the destination path; the earlier failures are reported
    // against the temporary one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return discard(path, errno);
    return {};
}

}  // namespace

State State::fresh(std::string project_root) {
    State s;
    s.version = 1;
    s.project_root = std::move(project_root);
    return s;
}

std::optional<State> State::parse(std::string_view text) {
    // With exceptions disabled, malformed text yields a discarded value instead of throwing.
    auto doc = ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    State s;
    JsonFields f(doc);
    f.get("version", s.version);
    f.get("project_root", s.project_root);
    // A missing provenance leaves Absent; a non-string or unlisted value rejects the whole record.
    if (const auto* p = f.member("provenance")) {
        auto it = std::find_if(kProvenances.begin(), kProvenances.end(),
                               [&](const auto& entry) { return p->is_string() && p->get<std::string>() == entry.second; });
        if (it == kProvenances.end()) f.reject();
        else s.provenance = it->first;
    }
    f.get("python", s.python);
    f.get("lock_hash", s.lock_hash);
    f.get("last_sync_ms", s.last_sync_ms);
    f.get("install_digest", s.install_digest);
    f.get("run_digest", s.run_digest);
    // A missing or null trusted member leaves it empty; one that does not convert rejects the
    // record.
    if (const auto* t = f.member("trusted"); t != nullptr && !t->is_null()) {
        s.trusted = snapshot_from_json(*t);
        if (!s.trusted) f.reject();
    }
    // Checked once after all reads, so one bad member discards the whole record rather than
    // returning part of it.
    if (!f.ok()) return std::nullopt;
    return s;
}

Result<std::string> State::serialize() const {
    try {
        ordered_json j = ordered_json::object();
        j["version"] = version;
        j["project_root"] = project_root;
        j["provenance"] = to_text(provenance);
        j["python"] = optional_json(python);
        j["lock_hash"] = optional_json(lock_hash);
        j["last_sync_ms"] = optional_json(last_sync_ms);
        j["install_digest"] = optional_json(install_digest);
        j["run_digest"] = optional_json(run_digest);
        j["trusted"] = optional_json(trusted);
        // Indented by two spaces; dump throws on a string that is not valid UTF-8, which the catch
        // below turns into an error.
        return j.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(TarnError::other(fmt::format("serializing state: {}", e.what())));
    }
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes) {
    // An empty path or a bare root such as "/" has no file to replace beside a parent.
    if (path.empty() || path == path.root_path())
        return fail(TarnError::other(fmt::format("{} has no parent", kvo::display_path(path))));
    const auto parent = path.parent_path();
    if (!parent.empty())
        if (auto made = fs::create_dir_all(parent); !made) return made;
    // With no filename, e.g. a path ending in a separator, the temporary is named after "tarn".
    const std::string base = path.has_filename() ? kvo::lossy_utf8(path.filename().native()) : "tarn";

    std::optional<TarnError> last;
    // O_EXCL fails on a name already taken, so each retry draws a fresh suffix, and after eight
    // failed opens the last error is returned; for /s/state.json a temporary looks like
    // /s/.state.json.1f41590.tmp.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto temporary = parent / fmt::format(".{}.{}.tmp", base, temporary_suffix());
        // Create-new and no-follow: a planted file or link is never reused.
        kvo::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            last = fs::symlink_aware(temporary, errno);
            continue;
        }
        // Once a file is created there is no further retry: commit's result is final.
        return commit(std::move(fd), temporary, path, bytes);
    }
    return fail(std::move(*last));
}

}  // namespace tarn
