/*
 * Passes file descriptors over a Unix socket as SCM_RIGHTS control messages. send_fd and
 * receive_fd carry one descriptor on a one-byte message. send_message and receive_message carry a
 * byte stream with descriptors attached to its first part. The sender then shuts down its write
 * side, so the receiver reads until end of file.
 */
#include "linux/fd_passing.h"

#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvo {

namespace {

// One byte of payload carries the control message.
struct OneFd {
    char byte = 0;
    iovec iov{&byte, 1};
    // Aligned so CMSG_FIRSTHDR can treat the buffer as a header; CMSG_SPACE leaves room for one
    // int plus padding.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    // The message points into this object's own members, which is why copying is deleted: a copy
    // would still point into the original.
    OneFd() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    OneFd(const OneFd&) = delete;
    OneFd& operator=(const OneFd&) = delete;
};

}  // namespace

bool send_fd(int channel, int fd) {
    OneFd m;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&m.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
    // Success means the one payload byte went; MSG_NOSIGNAL turns a closed peer into a failed
    // return instead of SIGPIPE.
    return ::sendmsg(channel, &m.msg, MSG_NOSIGNAL) == 1;
}

UniqueFd receive_fd(int channel) {
    OneFd m;
    ssize_t n;
    do n = ::recvmsg(channel, &m.msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    cmsghdr* cmsg = n > 0 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
    // No data, no control message or the wrong kind gives an empty UniqueFd.
    if (cmsg == nullptr || cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) return UniqueFd();
    int fd = -1;
    // Copied out because CMSG_DATA need not be aligned for an int.
    std::memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
    return UniqueFd(fd);
}

bool send_message(int channel, std::string_view bytes, std::span<const int> fds) {
    // With no bytes the loop below would never send, and the descriptors would never leave, so
    // this is refused.
    if (bytes.empty()) {
        errno = EINVAL;
        return false;
    }
    std::vector<char> control(CMSG_SPACE(fds.size_bytes()));
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(fds.size_bytes());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), fds.size_bytes());
    }
    // The descriptors go with the first part; the rest follows plainly.
    while (!bytes.empty()) {
        const ssize_t n = ::sendmsg(channel, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        iov = {const_cast<char*>(bytes.data()), bytes.size()};
        // Descriptors go once: for a 10-byte message whose first sendmsg takes 4, the other 6
        // follow without control data.
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
    }
    // The shutdown marks the end that receive_message reads up to.
    return ::shutdown(channel, SHUT_WR) == 0;
}

std::optional<Message> receive_message(int channel, std::size_t max_fds) {
    Message out;
    char buf[65536];
    // Room for max_fds; a sender attaching more sets MSG_CTRUNC, which fails the receive.
    std::vector<char> control(CMSG_SPACE(max_fds * sizeof(int)));
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ssize_t n;
    do n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr; cmsg = CMSG_NXTHDR(&msg, cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
        // The payload length divided by the int size: three descriptors give 12 bytes, so a count
        // of 3.
        const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof fd);
            out.fds.emplace_back(fd);
        }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) return std::nullopt;
    // The first chunk comes from recvmsg; plain reads follow until the sender's shutdown gives 0.
    while (n > 0) {
        out.bytes.append(buf, static_cast<std::size_t>(n));
        do n = ::read(channel, buf, sizeof buf);
        while (n < 0 && errno == EINTR);
    }
    if (n < 0) return std::nullopt;
    return out;
}

}  // namespace kvo
