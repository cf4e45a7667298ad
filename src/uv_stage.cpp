#include "uv_stage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <iostream>

#include <fmt/format.h>

#include "fs.h"
#include "kvo/sha256.h"
#include "toml_parse.h"
#include "util.h"

namespace tarn::uv {

namespace {

using kvo::display_path;
namespace stdfs = std::filesystem;
using Text = std::optional<std::string>;

// What resolution reads besides the manifest: the lock, the Python request,
// and the files a build backend puts into the metadata.
constexpr std::array<const char*, 9> kStagedFiles{
    "pyproject.toml", "uv.lock", ".python-version", "README.md", "README.rst",
    "README.txt",     "LICENSE", "LICENSE.txt",     "LICENSE.md",
};

bool has_entry(const stdfs::path& path, int (*query)(const char*, struct stat*)) {
    struct stat st {};
    return query(path.c_str(), &st) == 0;
}

TarnError not_regular(const stdfs::path& path) {
    return TarnError::refused(
        fmt::format("{} is not a regular file", display_path(path)),
        "tarn will not read a staged result through a symlink: the staging directory is writable by the install it "
        "is staging, so whatever this points at could be anything on your disk.",
        "this usually means a build backend interfered; inspect the staging directory and re-run");
}

// The project's own manifest; empty when it cannot be read.
std::string project_manifest(const Project& project) {
    const auto path = project.root / "pyproject.toml";
    auto fd = fs::open_regular(path, 0);
    if (!fd) return {};
    return fs::read_bounded(std::move(*fd), path).value_or("");
}

void note_manifest_changes(const Project& project, const toml::table& staged, std::vector<std::string>& notes) {
    auto before = parse_toml(project_manifest(project));
    if (!before) return;
    for (const auto& entry : manifest_changes(*before, staged))
        notes.push_back("pyproject.toml changed outside the dependency lists: " + entry);
}

// The staged manifest text to copy back, if any. The text is read once and
// that same text is digested, checked and written.
Result<Text> manifest_to_apply(const Project& project, const Stage& stage, bool may_change,
                               std::vector<std::string>& notes) {
    const auto path = stage.dir / "pyproject.toml";
    auto staged = read_staged(path);
    if (!staged) return fail(staged.error());
    if (!*staged || kvo::sha256_hex(**staged) == stage.manifest_digest) return Text{};
    if (!may_change) {
        notes.push_back(
            fmt::format("pyproject.toml was modified during resolution, which this operation should not "
                        "do. tarn did NOT copy it back; the staged copy is at {} if you want to look at it.",
                        display_path(path)));
        return Text{};
    }
    auto parsed = parse_toml(**staged);
    if (!parsed)
        return fail(TarnError::config(path, "staged manifest is invalid: " + util::sanitize(parsed.error())));
    note_manifest_changes(project, *parsed, notes);
    return staged;
}

// The staged lock text to copy back, if it changed.
Result<Text> lock_to_apply(const Stage& stage) {
    const auto path = stage.dir / "uv.lock";
    if (!has_entry(path, ::stat)) return Text{};
    auto staged = read_staged(path);
    if (!staged) return fail(staged.error());
    // Gone since the check: there is nothing to copy, and an empty lock must
    // not replace the project's.
    if (!*staged) return Text{};
    if (kvo::sha256_hex(**staged) == stage.lock_digest) return Text{};
    if (auto parsed = parse_toml(**staged); !parsed)
        return fail(TarnError::config(path, "staged lockfile is invalid: " + util::sanitize(parsed.error())));
    return staged;
}

}  // namespace

Result<Stage> prepare_stage(const Project& project) {
    const auto dir = project.state_dir / "stage";
    if (auto removed = fs::remove_dir_all(dir); !removed) return fail(removed.error());
    if (auto made = fs::create_dir_all(dir); !made) return fail(made.error());
    for (const char* name : kStagedFiles) {
        auto copied = fs::copy_no_follow(project.root / name, dir / name);
        // A missing file is the usual case; only a refusal is worth a word.
        if (!copied && copied.error().as<TarnError::Refused>())
            std::cerr << "warning: not staging " << name << " — " << copied.error().display() << '\n';
    }
    return Stage{dir, util::sha256_file(dir / "pyproject.toml"), util::sha256_file(dir / "uv.lock")};
}

Result<Text> read_staged(const stdfs::path& path) {
    if (!has_entry(path, ::lstat)) return Text{};
    auto fd = fs::open_regular(path, O_NOFOLLOW);
    if (!fd) {
        if (fd.error().as<TarnError::Refused>()) return fail(not_regular(path));
        return fail(fd.error());
    }
    auto text = fs::read_bounded(std::move(*fd), path);
    if (!text) return fail(text.error());
    return Text{std::move(*text)};
}

Result<Text> staged_digest(const stdfs::path& path) {
    auto text = read_staged(path);
    if (!text) return fail(text.error());
    if (!*text) return Text{};
    return Text{kvo::sha256_hex(**text)};
}

Result<StageResult> apply_stage(const Project& project, const Stage& stage, bool manifest_may_change) {
    StageResult result;
    auto manifest = manifest_to_apply(project, stage, manifest_may_change, result.notes);
    if (!manifest) return fail(manifest.error());
    auto lock = lock_to_apply(stage);
    if (!lock) return fail(lock.error());
    // Validated first, written last: a bad lock file leaves the manifest unwritten too.
    for (const auto& [text, name] : {std::pair{&*manifest, "pyproject.toml"}, std::pair{&*lock, "uv.lock"}}) {
        if (!*text) continue;
        if (auto written = fs::write_no_follow(project.root / name, **text); !written) return fail(written.error());
        result.applied.emplace_back(name);
    }
    return result;
}

}  // namespace tarn::uv
