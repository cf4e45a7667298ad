/*
 * Manages the project's .venv entry as a symlink into tarn's environment. venv_link_status
 * classifies the entry without following it. ensure_venv_link acts on that class: it replaces
 * links pointing elsewhere or unreadable, and leaves a real directory or file in place.
 * replace_venv_directory removes a real directory first so that the link can be made. The warning
 * methods turn a class into user text, and venv_has_bytecode searches the environment for compiled
 * modules within a fixed entry budget.
 */
#include "project/venv_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "project/project.h"
#include "base/util.h"

namespace tarn {

namespace {

using kvo::display_path;

// Directory entries venv_has_bytecode looks at before giving up.
constexpr int kBytecodeBudget = 20000;

// Component by component, ignoring empty and "." ones: "{venv}/" names the
// same directory as "{venv}".
bool same_place(const stdfs::path& a, const stdfs::path& b) {
    const auto parts = [](const stdfs::path& p) {
        std::vector<stdfs::path> out;
        for (const auto& part : p)
            if (!part.empty() && part != ".") out.push_back(part);
        return out;
    };
    // Purely textual: ".." and symlinks are not resolved, so a relative target matches only when
    // written the same way as venv_dir(); "/s/env/" and "/s/./env" both reduce to "/", "s", "env".
    return parts(a) == parts(b);
}

Status link_to(const stdfs::path& link, const stdfs::path& target) {
    // symlink fails if anything already exists at the link path, so callers remove an old entry
    // first.
    if (::symlink(target.c_str(), link.c_str()) != 0) return fail(TarnError::io(link, SysError::last()));
    return {};
}

}  // namespace

std::optional<std::string> VenvLink::warning() const {
    // Only Dangling and Directory get a general warning; OtherLink has its own message in
    // relinked_warning, and the rest yield none.
    if (is<Dangling>()) return ".venv points at tarn's environment, which has not been built yet — run `tarn sync`.";
    if (is<Directory>())
        return "a real .venv directory exists here, so tarn left it alone. Your editor and `source "
               ".venv/bin/activate` will use that environment, not tarn's — run `tarn init --replace-venv` to delete "
               "it and link to tarn's instead.";
    return std::nullopt;
}

std::optional<std::string> VenvLink::relinked_warning(const stdfs::path& link, const stdfs::path& venv) const {
    const auto* other = std::get_if<OtherLink>(&kind);
    if (other == nullptr) return std::nullopt;
    // The link target is read from disk, so it is sanitized before display; the other two paths
    // are not.
    return fmt::format(
        "{} now links to {}, not to tarn's environment ({}). Your editor and `source .venv/bin/activate` would run "
        "whatever is there outside the sandbox, and code that ran inside it can make this change. Run `tarn init "
        "--no-sync` to link .venv back to tarn's environment.",
        display_path(link), util::sanitize(display_path(other->target)), display_path(venv));
}

bool Project::venv_exists() const {
    std::error_code ec;
    // Follows links, and any error reads as no environment; the environment counts as built once
    // pyvenv.cfg is a regular file.
    return stdfs::is_regular_file(venv_dir() / "pyvenv.cfg", ec);
}

VenvLink Project::venv_link_status() const {
    const auto link = root / ".venv";
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link to a missing target still counts as
    // present.
    auto status = stdfs::symlink_status(link, ec);
    if (ec || !stdfs::exists(status)) return {VenvLink::Absent{}};
    // Anything that is not a symlink, a plain file included, is classed as Directory.
    if (!stdfs::is_symlink(status)) return {VenvLink::Directory{}};
    auto target = stdfs::read_symlink(link, ec);
    if (ec) return {VenvLink::Foreign{}};
    // Ours versus Dangling depends only on whether the environment at the matching target is
    // built.
    if (same_place(target, venv_dir()))
        return venv_exists() ? VenvLink{VenvLink::Ours{}} : VenvLink{VenvLink::Dangling{}};
    return {VenvLink::OtherLink{target}};
}

Result<VenvLink> Project::ensure_venv_link() const {
    auto status = venv_link_status();
    // These are returned untouched; a real directory is removed only by replace_venv_directory.
    if (status.is<VenvLink::Ours>() || status.is<VenvLink::Dangling>() || status.is<VenvLink::Directory>())
        return status;
    const auto link = root / ".venv";
    // unlink removes the link itself and never follows it.
    if (!status.is<VenvLink::Absent>() && ::unlink(link.c_str()) != 0)
        return fail(TarnError::io(link, SysError::last()));
    // Reached from Absent, OtherLink and Foreign, the last two only after their old link is
    // removed.
    if (auto made = link_to(link, venv_dir()); !made) return fail(made.error());
    return VenvLink{VenvLink::Ours{}};
}

Status Project::replace_venv_directory() const {
    if (venv_link_status().is<VenvLink::Directory>()) {
        const auto link = root / ".venv";
        struct stat st {};
        // lstat, so a symlink found here is not treated as a directory and ends in ENOTDIR below.
        if (::lstat(link.c_str(), &st) != 0) return fail(TarnError::io(link, SysError::last()));
        // Only a directory is removed here; a plain file named .venv is not ours to delete.
        if (!S_ISDIR(st.st_mode)) return fail(TarnError::io(link, SysError::from_errno(ENOTDIR)));
        if (auto removed = fs::remove_dir_all(link); !removed) return removed;
    }
    // After removal the entry reads as Absent, so this creates the link; with no directory present
    // it acts as ensure_venv_link alone.
    auto linked = ensure_venv_link();
    if (!linked) return fail(linked.error());
    return {};
}

bool Project::venv_has_bytecode() const {
    int budget = kBytecodeBudget;
    std::vector<stdfs::directory_iterator> stack;
    std::error_code ec;
    stack.emplace_back(venv_dir(), ec);
    if (ec) return false;
    // Depth first with an explicit stack: an environment can nest deeper
    // than the call stack should.
    while (!stack.empty()) {
        auto& it = stack.back();
        if (it == stdfs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        // Each entry costs one unit; after 20000 the search stops and answers false, as if none
        // were found.
        if (budget-- == 0) return false;
        const auto entry = *it;
        // Advanced before the entry is examined, because the push_back below may reallocate the
        // stack and leave `it` dangling.
        it.increment(ec);
        if (ec) it = stdfs::directory_iterator();  // unreadable: skip the rest of this directory
        // symlink_status keeps the walk from following links into other directories.
        auto status = entry.symlink_status(ec);
        if (ec) continue;
        if (stdfs::is_regular_file(status) && entry.path().extension() == ".pyc") return true;
        if (stdfs::is_directory(status)) {
            // A subdirectory that cannot be opened is skipped.
            stdfs::directory_iterator child(entry.path(), ec);
            if (!ec) stack.push_back(std::move(child));
        }
    }
    return false;
}

}  // namespace tarn
