#include "sensitive_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "dir_entries.h"
#include "kvo/unique_fd.h"

namespace kvo::box {

namespace {

// Every entry under the directory open as `dir` (named `path`) that an
// ordinary user could not read: a file without read permission for others,
// a directory they cannot list and search. Links are neither followed nor
// entered: Landlock judges a file reached through a link by where the file
// itself lies, so a link inside a granted directory opens nothing the grants
// do not already cover; the links granted one by one are judged when they
// are granted. A directory that cannot be read adds nothing.
void add_closed_to_others(const UniqueFd& dir, const std::string& path, std::set<std::string>& out) {
    for_each_entry(dir.get(), [&](const dirent64& entry) {
        if (entry.d_type == DT_LNK) return true;
        struct stat st {};
        if (::fstatat(dir.get(), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return true;
        std::string child = path + "/" + entry.d_name;
        if (!open_to_others(st)) {
            out.insert(std::move(child));
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a link to a directory is not entered.
            const UniqueFd sub(::openat(dir.get(), entry.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) add_closed_to_others(sub, child, out);
        }
        return true;
    });
}

}  // namespace

std::set<std::string> sensitive_paths() {
    std::set<std::string> out{"/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-", "/etc/sudoers",
                              "/etc/sudoers.d"};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/etc/ssh", ec)) {
        auto name = entry.path().filename().string();
        if (name.starts_with("ssh_host_") && name.ends_with("_key")) out.insert(entry.path().string());
    }
    if (::geteuid() == 0) {
        const UniqueFd etc(::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (etc) add_closed_to_others(etc, "/etc", out);
    }
    return out;
}

}  // namespace kvo::box
