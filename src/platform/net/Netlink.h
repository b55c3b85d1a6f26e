#pragma once
// Request and dump exchanges with the kernel over netlink (rtnetlink, generic netlink),
// shared by the network readers of this folder.
#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace platform::netlink {

// A bound netlink socket of `protocol` (NETLINK_ROUTE, NETLINK_GENERIC), or -1.
int open(int protocol);

enum class Result { Ok, Failed, Interrupted };

// Sends `message` (an nlmsghdr and its payload; the sequence number is set here) and hands
// every reply message to `onMessage`: all parts of a dump (NLM_F_DUMP) until its end, or
// the single answer of a plain request. Failed on socket errors, an error reply (its errno
// in `error`), or no answer within a couple of seconds; Interrupted when the kernel marked
// the dump inconsistent because its tables changed meanwhile (ask again).
Result exchange(int fd, std::vector<uint8_t> message, const std::function<void(const nlmsghdr*)>& onMessage,
                int* error = nullptr);

// Builds a message: header of `type`/`flags` followed by `payload` bytes, then attributes.
class Builder {
public:
    Builder(uint16_t type, uint16_t flags, const void* payload, size_t payloadLen);
    Builder& attribute(uint16_t type, const void* data, size_t len);
    std::vector<uint8_t> take();

private:
    std::vector<uint8_t> buf_;
};

}  // namespace platform::netlink
