#pragma once
// A link with a round trip, a rate and loss between a test's private namespace (the device,
// PrivateNetwork) and a far namespace of its own: the kernel here has no queueing discipline
// that delays (no netem), so a tun device on each side hands every IPv4 packet to a thread of
// this object, which sends it on to the other side when its time comes:
//
//   device 10.213.0.1 (tdl0) ── serialisation at the rate, queue, loss, one-way delay ── (tdl1) 10.213.0.2 far
//
// Each direction is shaped alike: a packet waits for the line (at `bitsPerSecond`), is
// dropped when more than `queueBytes` already wait for it (or at random, `loss`), and arrives
// `oneWayDelay` after it left the line; the order is kept. The shape can change at any time.
//
// Its threads run in the real-time scheduling class where they may, so that a busy machine
// does not hold packets back (testsupport::keepPaceUnderLoad).
//
// The far namespace runs nothing but a TCP relay (relayTo): a connection made to the far
// address crosses the link and is joined there to a port on the device's loopback, where the
// test's server (nginx) listens, so a client in the device reaches its server over the link.
//
// build() must run on the thread that entered the PrivateNetwork; the namespace, the
// devices and the threads end with the object. Needs root, like PrivateNetwork.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"

namespace testpeers {

class DelayedLink {
public:
    static constexpr const char* kDeviceAddress = "10.213.0.1";
    static constexpr const char* kFarAddress = "10.213.0.2";

    struct Shape {
        std::chrono::milliseconds oneWayDelay{0};
        uint64_t bitsPerSecond = 0;  // 0: no limit
        double loss = 0;             // share of packets dropped at random, 0 to 1
        size_t queueBytes = 256 * 1024;
    };

    static std::unique_ptr<DelayedLink> build(const PrivateNetwork& device, const Shape& shape, std::string* whyNot);
    ~DelayedLink();
    DelayedLink(const DelayedLink&) = delete;
    DelayedLink& operator=(const DelayedLink&) = delete;

    void setShape(const Shape& shape);

    // Listens on kFarAddress in the far namespace and joins each connection to
    // 127.0.0.1:`devicePort` in the device's; returns the far port (throws when it cannot).
    uint16_t relayTo(uint16_t devicePort);

    // Bytes of IPv4 packets that entered the link from the device so far.
    uint64_t bytesFromDevice() const { return fromDevice_; }
    // How long no packet entered the link either way.
    std::chrono::steady_clock::duration idleFor() const;

    struct Direction;

private:
    DelayedLink() = default;
    void forward();
    void accept(int listener, uint16_t devicePort);

    int farNamespace_ = -1;
    int deviceTun_ = -1;
    int farTun_ = -1;
    int wake_ = -1;  // eventfd: a new shape, or the end
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> fromDevice_{0};
    std::atomic<int64_t> lastPacketNs_{0};
    mutable std::mutex mutex_;
    Shape shape_;
    std::thread forwarder_;
    std::vector<int> sockets_;  // listeners and relayed connections, shut down at the end
    std::vector<std::thread> relays_;
};

}  // namespace testpeers
