/*
 * Joins the test's device namespace to a far namespace it creates, through two tun devices, and
 * moves traffic between them on one forwarder thread. That thread reads each IPv4 packet from one
 * tun, gives it a due time from the current Shape and writes it to the other tun once that time
 * has passed. relayTo adds a listener in the far namespace. Its accept thread runs in the device
 * namespace and starts two pump threads per connection, copying bytes both ways to a loopback
 * port. mutex_ guards shape_, sockets_ and relays_ across these threads, and the destructor stops
 * the forwarder before it shuts the sockets and joins the relays.
 */
#include "DelayedLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>

#include "TestSupport.h"

namespace testpeers {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDeviceTun = "tdl0";
constexpr const char* kFarTun = "tdl1";

// A tun device of this name in the calling thread's namespace; -1 (with `why`) on failure.
int openTun(const char* name, std::string* why) {
    // Non-blocking, because take() reads a device until read() has no packet left, and it must not
    // stall the loop that also delivers.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return -1;
    }
    ifreq request{};
    // With IFF_NO_PI no packet-information header comes first, so byte 0 is the IP header whose
    // version take() checks.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // request is zeroed, so copying at most IFNAMSIZ - 1 bytes keeps the name terminated.
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
        *why = std::string("cannot make the tun device: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// `ip` commands bringing a tun device up between two addresses, in the calling thread's namespace.
bool configure(const char* name, const char* self, const char* peer, std::string* why) {
    const std::vector<std::vector<std::string>> commands = {
        {"ip", "addr", "add", self, "peer", peer, "dev", name},
        {"ip", "link", "set", name, "up"},
    };
    for (const auto& argv : commands) {
        std::string out;
        if (testsupport::runProgram(argv, &out) != 0) {
            *why = argv[1] + " " + argv[2] + " on " + name + " failed: " + out;
            return false;
        }
    }
    return true;
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Copies one way until the end; then the other side hears the end too.
void pump(int from, int to) {
    testsupport::keepPaceUnderLoad();
    std::vector<char> buf(65536);
    for (;;) {
        const ssize_t got = ::recv(from, buf.data(), buf.size(), 0);
        // 0 is the end of the stream; below 0 is an error or the destructor's shutdown. Either one
        // ends this direction.
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const ssize_t n = ::send(to, buf.data() + at, static_cast<size_t>(got - at), MSG_NOSIGNAL);
            if (n <= 0) {
                ::shutdown(from, SHUT_RDWR);
                return;
            }
            at += n;
        }
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace

struct DelayedLink::Direction {
    struct Packet {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    int from = -1;
    int to = -1;
    bool fromDevice = false;
    // When the modelled line finishes sending the last accepted packet; a new packet starts no
    // earlier.
    Clock::time_point lineFree{};
    // Due times never decrease along the queue, so deliver() only needs to check the front.
    std::deque<Packet> queue;
};

std::unique_ptr<DelayedLink> DelayedLink::build(const PrivateNetwork&, const Shape& shape, std::string* whyNot) {
    std::unique_ptr<DelayedLink> link(new DelayedLink());
    link->shape_ = shape;
    std::string why;
    // Returning nullptr destroys the partly built link; its destructor closes only descriptors
    // already opened, since each starts at -1.
    auto fail = [&]() -> std::unique_ptr<DelayedLink> {
        if (whyNot) *whyNot = why;
        return nullptr;
    };
    link->farNamespace_ = makeNetworkNamespace(&why);
    if (link->farNamespace_ < 0) return fail();
    link->deviceTun_ = openTun(kDeviceTun, &why);
    if (link->deviceTun_ < 0 || !configure(kDeviceTun, kDeviceAddress, kFarAddress, &why)) return fail();
    bool farReady = false;
    // The far tun is made on a thread inside the far namespace; its descriptor stays usable from
    // the forwarder thread.
    runInNetworkNamespace(link->farNamespace_, [&] {
        link->farTun_ = openTun(kFarTun, &why);
        farReady = link->farTun_ >= 0 && configure(kFarTun, kFarAddress, kDeviceAddress, &why);
    });
    if (!farReady) return fail();
    link->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (link->wake_ < 0) {
        why = std::string("eventfd: ") + std::strerror(errno);
        return fail();
    }
    // Starts the idle time from now; left at 0, idleFor would count from the clock's epoch.
    link->lastPacketNs_ = nowNs();
    // The raw pointer stays valid because the destructor joins this thread before members go.
    link->forwarder_ = std::thread([l = link.get()] { l->forward(); });
    return link;
}

DelayedLink::~DelayedLink() {
    stopping_ = true;
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
    }
    if (forwarder_.joinable()) forwarder_.join();
    std::vector<std::thread> relays;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        // Joined outside the lock, because accept threads take mutex_ for each connection.
        relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    // Closed only after every relay thread is joined, so no thread uses a descriptor number that
    // has been reused.
    for (const int fd : sockets_) ::close(fd);
    for (const int fd : {deviceTun_, farTun_, wake_, farNamespace_}) {
        if (fd >= 0) ::close(fd);
    }
}

void DelayedLink::setShape(const Shape& shape) {
    std::lock_guard<std::mutex> lock(mutex_);
    shape_ = shape;
}

std::chrono::steady_clock::duration DelayedLink::idleFor() const {
    return std::chrono::nanoseconds(nowNs() - lastPacketNs_.load());
}

uint16_t DelayedLink::relayTo(uint16_t devicePort) {
    int listener = -1;
    uint16_t port = 0;
    runInNetworkNamespace(farNamespace_, [&] {
        // a is zeroed, so port 0 lets the kernel choose; getsockname reads the chosen port back.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, kFarAddress, &a.sin_addr);
        socklen_t len = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error(std::string("the relay cannot listen: ") + std::strerror(errno));
        }
        port = ntohs(a.sin_port);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    sockets_.push_back(listener);
    // Started from this (the device's) thread: the relay's connections to the server are made
    // in the device's namespace.
    relays_.emplace_back([this, listener, devicePort] { accept(listener, devicePort); });
    return port;
}

void DelayedLink::accept(int listener, uint16_t devicePort) {
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;  // shut down at the end
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(devicePort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::lock_guard<std::mutex> lock(mutex_);
        // Registered before anything can fail, so the destructor's shutdown reaches it.
        sockets_.push_back(client);
        if (server < 0) continue;
        sockets_.push_back(server);
        if (stopping_ || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::shutdown(client, SHUT_RDWR);
            continue;
        }
        relays_.emplace_back([client, server] { pump(client, server); });
        relays_.emplace_back([client, server] { pump(server, client); });
    }
}

void DelayedLink::forward() {
    testsupport::keepPaceUnderLoad();
    Direction up;
    up.from = deviceTun_;
    up.to = farTun_;
    up.fromDevice = true;
    Direction down;
    down.from = farTun_;
    down.to = deviceTun_;
    std::mt19937 random(20261216);
    // chance(random) < loss drops that share of packets: loss 0.1 drops about one in ten.
    std::uniform_real_distribution<double> chance(0, 1);
    std::vector<uint8_t> buf(65536);

    auto take = [&](Direction& d, const Shape& shape) {
        for (;;) {
            const ssize_t got = ::read(d.from, buf.data(), buf.size());
            if (got <= 0) return;
            // IPv4 only: the devices' own IPv6 chatter stays out of the link's figures.
            if ((buf[0] >> 4) != 4) continue;
            const auto now = Clock::now();
            // Counted before the loss check, so dropped packets also reset idleness and add to
            // fromDevice_.
            lastPacketNs_ = nowNs();
            if (d.fromDevice) fromDevice_ += static_cast<uint64_t>(got);
            if (shape.loss > 0 && chance(random) < shape.loss) continue;
            const auto start = std::max(now, d.lineFree);
            if (shape.bitsPerSecond > 0) {
                // Bytes already waiting ahead: a line busy for 10 ms at 8,000,000 bit/s gives
                // 0.010 × 8,000,000 / 8 = 10,000 bytes, under the default 262,144, so the packet
                // is kept.
                const double waiting = std::chrono::duration<double>(start - now).count() *
                                       static_cast<double>(shape.bitsPerSecond) / 8;
                if (waiting > static_cast<double>(shape.queueBytes)) continue;  // the queue is full
                d.lineFree = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                         static_cast<double>(got) * 8 / static_cast<double>(shape.bitsPerSecond)));
            } else {
                d.lineFree = start;
            }
            // A link keeps the order, also across a change of its delay.
            auto due = d.lineFree + shape.oneWayDelay;
            // If the delay drops from 100 to 10 ms, a new packet would be due before queued ones,
            // so it waits for the last of them.
            if (!d.queue.empty()) due = std::max(due, d.queue.back().due);
            d.queue.push_back({due, std::vector<uint8_t>(buf.begin(), buf.begin() + got)});
        }
    };
    auto deliver = [&](Direction& d) {
        const auto now = Clock::now();
        while (!d.queue.empty() && d.queue.front().due <= now) {
            const auto& p = d.queue.front().bytes;
            (void)::write(d.to, p.data(), p.size());
            d.queue.pop_front();
        }
    };

    while (!stopping_) {
        Shape shape;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shape = shape_;
        }
        // With nothing queued, poll still returns each second so that stopping_ and a new shape
        // are seen.
        int timeoutMs = 1000;
        for (const Direction* d : {&up, &down}) {
            if (d->queue.empty()) continue;
            // Rounded up so poll does not wake just before the due time: 2.3 ms left gives 3, and
            // a time already past gives 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(d->queue.front().due - Clock::now());
            timeoutMs = std::min(timeoutMs, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        }
        pollfd fds[3] = {{up.from, POLLIN, 0}, {down.from, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 3, timeoutMs) < 0 && errno != EINTR) break;
        if (fds[2].revents & POLLIN) {
            uint64_t count = 0;
            (void)::read(wake_, &count, sizeof count);
        }
        // Both tuns are read whatever revents says, since non-blocking reads return at once when
        // nothing waits.
        take(up, shape);
        take(down, shape);
        deliver(up);
        deliver(down);
    }
}

}  // namespace testpeers
