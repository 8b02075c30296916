/*
 * Frames a Message as one packet: a fixed header with op, string count and four numbers, then each
 * string as a 32-bit length and its bytes, in host byte order, with descriptors sent as
 * SCM_RIGHTS. send and recv each move exactly one packet, so the socket must keep packet
 * boundaries.
 */
#include "wire.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

namespace hvxsim::wire {

namespace {
constexpr size_t kMaxPacket = 128 * 1024;  // below the default socket buffer
constexpr size_t kMaxFds = 8;

struct Header {
    uint32_t op;
    uint32_t nstr;
    int64_t num[4];
};
}  // namespace

bool send(int sock, const Message &msg)
{
    // With one string "ab" the packet is 40 header bytes, 4 length bytes and 2 data bytes: 46.
    std::string buf(sizeof(Header), '\0');
    Header h{static_cast<uint32_t>(msg.op), static_cast<uint32_t>(msg.str.size()),
             {msg.num[0], msg.num[1], msg.num[2], msg.num[3]}};
    memcpy(buf.data(), &h, sizeof h);
    for (const auto &s : msg.str) {
        uint32_t len = static_cast<uint32_t>(s.size());
        buf.append(reinterpret_cast<const char *>(&len), sizeof len);
        buf.append(s);
    }
    // Checked after encoding so the limit covers the real size; an oversize message sends nothing.
    if (buf.size() > kMaxPacket || msg.fds.size() > kMaxFds) {
        errno = EMSGSIZE;
        return false;
    }
    struct iovec iov = {buf.data(), buf.size()};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    if (!msg.fds.empty()) {
        mh.msg_control = control;
        // The control length covers only the descriptors given, not the full kMaxFds room.
        mh.msg_controllen = CMSG_SPACE(sizeof(int) * msg.fds.size());
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * msg.fds.size());
        memcpy(CMSG_DATA(c), msg.fds.data(), sizeof(int) * msg.fds.size());
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE failure instead of a SIGPIPE.
        n = sendmsg(sock, &mh, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(buf.size());
}

bool recv(int sock, Message &msg)
{
    std::string buf(kMaxPacket, '\0');
    struct iovec iov = {buf.data(), buf.size()};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // A zero-length receive means the peer closed, reported as ECONNRESET.
        if (n == 0) errno = ECONNRESET;
        return false;
    }
    msg = Message{};
    // Descriptors are collected before the packet is checked so that bad can close them; a
    // rejected packet keeps none open.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char *data = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, data + i * sizeof(int), sizeof fd);
            msg.fds.push_back(fd);
        }
    }
    auto bad = [&] {
        for (int fd : msg.fds) close(fd);
        msg.fds.clear();
        errno = EPROTO;
        return false;
    };
    // A truncated packet or control part, or one shorter than the header, is refused.
    if ((mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || static_cast<size_t>(n) < sizeof(Header)) return bad();
    Header h;
    memcpy(&h, buf.data(), sizeof h);
    msg.op = static_cast<Op>(h.op);
    for (int i = 0; i < 4; ++i) msg.num[i] = h.num[i];
    size_t at = sizeof h;
    for (uint32_t i = 0; i < h.nstr; ++i) {
        uint32_t len;
        // Each length and its bytes must fit in what arrived; bytes after the last string are
        // ignored.
        if (at + sizeof len > static_cast<size_t>(n)) return bad();
        memcpy(&len, buf.data() + at, sizeof len);
        at += sizeof len;
        if (at + len > static_cast<size_t>(n)) return bad();
        msg.str.emplace_back(buf.data() + at, len);
        at += len;
    }
    return true;
}

}  // namespace hvxsim::wire
