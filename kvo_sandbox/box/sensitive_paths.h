// What in /etc a Linux box keeps closed, even to root in it.
#pragma once

#include <sys/stat.h>

#include <set>
#include <string>

namespace kvo::box {

// A file others may read, a directory they may list and search.
inline bool open_to_others(const struct stat& st) {
    const mode_t needed = S_ISDIR(st.st_mode) ? S_IROTH | S_IXOTH : S_IROTH;
    return (st.st_mode & needed) == needed;
}

// Files whose contents must stay unreadable even to root in the box: the
// password hashes, sudo policy and the host's SSH private keys and, for a
// box started by root, whatever in /etc an ordinary user could not read
// (private TLS keys, service credentials): root in the box reads no system
// secret a user could not.
std::set<std::string> sensitive_paths();

}  // namespace kvo::box
