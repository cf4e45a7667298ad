// Passing descriptors over a UNIX socket (SCM_RIGHTS).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvo/unique_fd.h"

namespace kvo {

// False with errno set when the descriptor could not be sent.
bool send_fd(int channel, int fd);
// The descriptor received (close-on-exec), or none when the other side
// closed the channel or sent something else.
UniqueFd receive_fd(int channel);

// A whole message on a stream socket: `bytes` with `fds` attached to the
// first of them; then the sender's side is shut down. False with errno set
// when it could not all be sent.
bool send_message(int channel, std::string_view bytes, std::span<const int> fds);

struct Message {
    std::string bytes;
    std::vector<UniqueFd> fds;  // close-on-exec
};
// What send_message sent, read to the end of the stream; none when the
// channel failed, or came with more than `max_fds` descriptors (they would
// have been cut off).
std::optional<Message> receive_message(int channel, std::size_t max_fds);

}  // namespace kvo
