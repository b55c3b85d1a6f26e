/*
 * Talks to the kernel over netlink sockets. open() binds a socket whose port id the kernel picks,
 * Builder lays out a header, a fixed payload and attributes in one byte buffer, and exchange()
 * sends that buffer and hands each matching reply to a callback. A process-wide atomic counter
 * gives every request its own sequence number, so exchange() skips replies left over from an
 * earlier request on the same socket. Builder::take() must come last because it writes the final
 * length into the header.
 */
#include "platform/net/Netlink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform::netlink {

namespace {
// How long exchange() waits for each next datagram; a dump whose parts stop arriving fails after
// this instead of blocking.
constexpr int kReceiveTimeoutMs = 2000;
// Shared by all sockets and threads, so no two requests get the same sequence number until the
// counter wraps.
std::atomic<uint32_t> g_seq{1};
}  // namespace

int open(int protocol) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // With nl_pid left at 0, the kernel assigns this socket's port id.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Result exchange(int fd, std::vector<uint8_t> message, const std::function<void(const nlmsghdr*)>& onMessage,
                int* error) {
    if (message.size() < sizeof(nlmsghdr)) return Result::Failed;
    auto* req = reinterpret_cast<nlmsghdr*>(message.data());
    const uint32_t seq = g_seq.fetch_add(1);
    req->nlmsg_seq = seq;
    // The length is overwritten with the whole buffer size, so callers need not set it themselves.
    req->nlmsg_len = static_cast<uint32_t>(message.size());
    // A dump ends only with NLMSG_DONE; a plain request ends at its first non-multipart answer or
    // its acknowledgement.
    const bool isDump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        if (error) *error = errno;
        return Result::Failed;
    }
    bool interrupted = false;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int pr = ::poll(&p, 1, kReceiveTimeoutMs);
        if (pr < 0 && errno == EINTR) continue;
        // A timeout (0) or a poll error ends the exchange; only EINTR retries.
        if (pr <= 0) return Result::Failed;
        sockaddr_nl from{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (error) *error = errno;
            return Result::Failed;
        }
        // A reply larger than the 64 KiB buffer was cut off, so its messages cannot be parsed.
        if (msg.msg_flags & MSG_TRUNC) return Result::Failed;
        if (from.nl_pid != 0) continue;  // only the kernel answers
        size_t left = static_cast<size_t>(n);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq) continue;  // a late answer to an earlier request
            if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
            // An inconsistency flagged on any earlier part is reported only once the dump has
            // completed.
            if (h->nlmsg_type == NLMSG_DONE) return interrupted ? Result::Interrupted : Result::Ok;
            if (h->nlmsg_type == NLMSG_ERROR) {
                int code = 0;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                }
                // An error message with code 0 is the kernel's acknowledgement and ends a plain
                // request successfully.
                if (code == 0 && !isDump) return Result::Ok;  // acknowledgement
                if (error) *error = code;
                return Result::Failed;
            }
            onMessage(h);
            if (!isDump && !(h->nlmsg_flags & NLM_F_MULTI)) return Result::Ok;
        }
    }
}

Builder::Builder(uint16_t type, uint16_t flags, const void* payload, size_t payloadLen) {
    // Header and payload are padded to the netlink alignment; resize zeroes the header's remaining
    // fields.
    buf_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(payloadLen));
    auto* h = reinterpret_cast<nlmsghdr*>(buf_.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    if (payloadLen) std::memcpy(buf_.data() + NLMSG_HDRLEN, payload, payloadLen);
}

Builder& Builder::attribute(uint16_t type, const void* data, size_t len) {
    nlattr a{};
    // nla_len counts the attribute header and data but not the padding added below.
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + len);
    a.nla_type = type;
    size_t at = buf_.size();
    buf_.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
    std::memcpy(buf_.data() + at, &a, sizeof a);
    if (len) std::memcpy(buf_.data() + at + NLA_HDRLEN, data, len);
    return *this;
}

std::vector<uint8_t> Builder::take() {
    reinterpret_cast<nlmsghdr*>(buf_.data())->nlmsg_len = static_cast<uint32_t>(buf_.size());
    return std::move(buf_);
}

}  // namespace platform::netlink
