// The box's view of the file system, built in its own mount namespace.
//
// Landlock governs opening, creating, removing and renaming, but not chmod,
// chown, utimes or extended attributes: without more, a box could make a
// host program setuid or a private key world-readable. So everything outside
// the write grants is read-only at the mount level, whatever the caller's
// uid, and what the box may write is mounted nosuid and nodev. /tmp is a
// private, empty tmpfs, so another session's sockets and tickets there are
// out of reach; grants under /tmp are bound back in. Git's own files are
// read-only even inside the writable workspace, and as mount points they can
// be neither renamed nor replaced.
#pragma once

#include "linux/box_instructions.h"
#include "failure.h"

namespace kvo::box {

// Inside the new mount namespace, with / already private; before /proc.
Step build_view(const BoxInstructions& box);

}  // namespace kvo::box
