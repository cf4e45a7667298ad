#include "uv/stage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs.h"
#include "kvo/sha256.h"
#include "base/toml_parse.h"
#include "base/util.h"

namespace tarn::uv {

namespace {

using kvo::display_path;
namespace stdfs = std::filesystem;
using Text = std::optional<std::string>;

// What resolution reads besides the manifest: the lock, uv's settings, the
// Python request, and the files a build backend puts into the metadata.
constexpr std::array<const char*, 10> kStagedFiles{
    "pyproject.toml", "uv.lock",    "uv.toml", ".python-version", "README.md",
    "README.rst",     "README.txt", "LICENSE", "LICENSE.txt",     "LICENSE.md",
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

TarnError changed_elsewhere(const stdfs::path& staged, const std::vector<std::string>& sections) {
    return TarnError::refused(
        "the staged pyproject.toml changed beyond what this command changes, so nothing was copied back",
        fmt::format("changed: {}. uv edits only the dependency lists and the sources it records for them; "
                    "anything else was written by code that ran during resolution, such as a build backend.",
                    fmt::join(sections, ", ")),
        fmt::format("your pyproject.toml and uv.lock are as they were. The staged copy is at {} if you want to look "
                    "at it; if the project needs such a change, make it yourself and run the command again.",
                    display_path(staged)));
}

// The staged manifest text to copy back, if any: only when the command may
// change the manifest, and only in its dependency sections. The text is read
// once and that same text is checked and written.
Result<Text> manifest_to_apply(const Stage& stage, bool may_change) {
    const auto path = stage.dir / "pyproject.toml";
    auto staged = read_staged(path);
    if (!staged) return fail(staged.error());
    if (!*staged || kvo::sha256_hex(**staged) == stage.manifest_digest) return Text{};
    if (!may_change) return fail(changed_elsewhere(path, {"pyproject.toml (this command does not change it)"}));
    auto parsed = parse_toml(**staged);
    if (!parsed)
        return fail(TarnError::config(path, "staged manifest is invalid: " + util::sanitize(parsed.error())));
    auto before = parse_toml(stage.manifest.value_or(""));
    if (!before) return fail(TarnError::config(path, "staged manifest was invalid before resolution"));
    if (auto sections = manifest_changes(*before, *parsed); !sections.empty())
        return fail(changed_elsewhere(path, sections));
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
    auto manifest = read_staged(dir / "pyproject.toml");
    if (!manifest) return fail(manifest.error());
    const auto digest = *manifest ? std::optional(kvo::sha256_hex(**manifest)) : std::nullopt;
    return Stage{dir, digest, util::sha256_file(dir / "uv.lock"), std::move(*manifest)};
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
    auto manifest = manifest_to_apply(stage, manifest_may_change);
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
