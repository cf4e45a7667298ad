// A directory's entries read with the raw system call: the box walks /etc
// (a thousand entries) in a process that has just started, where the stream
// functions' buffer per directory costs more than the reads.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace kvo::box {

// Calls `visit` with each entry of the directory open as `dir` but "." and
// "..", until it returns false. 0, or the errno of a failed read.
template <class Visit>
int for_each_entry(int dir, Visit&& visit) {
    alignas(dirent64) char buf[16384];
    ssize_t n;
    while ((n = ::getdents64(dir, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
            at += entry->d_reclen;
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            if (!visit(*entry)) return 0;
        }
    }
    return n < 0 ? errno : 0;
}

}  // namespace kvo::box
