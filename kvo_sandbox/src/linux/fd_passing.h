// Passing one descriptor over a UNIX socket (SCM_RIGHTS).
#pragma once

#include "kvo/unique_fd.h"

namespace kvo {

// False with errno set when the descriptor could not be sent.
bool send_fd(int channel, int fd);
// The descriptor received (close-on-exec), or none when the other side
// closed the channel or sent something else.
UniqueFd receive_fd(int channel);

}  // namespace kvo
