/*
 * Listens for rtnetlink change messages on a background queue and posts a reachability
 * notification whenever a fresh network snapshot differs from the last one. The monitor owns a
 * query socket, used under queryMutex_ for every read. A shared Watch owns the listening socket
 * and an eventfd, which the loop, stopNotifier() and process exit all use. The loop holds the
 * Watch but only a weak pointer to the monitor, so the monitor can end while the loop is still
 * running. A process-wide test override forces a status and reaches every started monitor.
 */
#include "platform/net/Reachability.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/runtime/Log.h"
#include "platform/runtime/ProcessExit.h"
#include <tidecast/platform/runtime/NotificationCenter.h>

namespace platform {

namespace {

// The kernel sends a burst of messages for one change (link, addresses, routes); the network
// is read once the burst has been quiet this long, or after kSettleMaxMs at the latest.
constexpr int kSettleQuietMs = 50;
// Messages arriving every 30 ms keep renewing the quiet wait, but the read still happens one
// second after the first message.
constexpr int kSettleMaxMs = 1000;

// Process-wide test state: the forced status, plus weak pointers to the monitors that started
// listening.
struct TestOverride {
    std::mutex mutex;
    std::optional<NetworkStatus> status;
    std::vector<std::weak_ptr<Reachability>> started;
};

TestOverride& testOverride() {
    static auto* t = new TestOverride();  // lives for the whole process
    return *t;
}

std::optional<NetworkStatus> forcedStatus() {
    auto& t = testOverride();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.status;
}

}  // namespace

// The listening socket and the wake-up descriptor, shared by the monitor and its loop so
// neither closes a descriptor the other may still use.
struct Reachability::Watch {
    // Both descriptors stay -1 until startNotifier() opens them; the destructor closes only the
    // ones that were opened.
    int netlinkFd = -1;
    int wakeFd = -1;
    // Weak, so the loop does not keep the monitor alive.
    std::weak_ptr<Reachability> owner;
    // The loop never ends by itself: the process's exit wakes it as a stop does.
    ProcessExit::EndAtExit endAtExit;
    ~Watch() {
        if (netlinkFd >= 0) ::close(netlinkFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }
    void wake() const {
        uint64_t one = 1;
        // Adds 1 to the eventfd counter; nothing here reads it back, so every later poll in the
        // loop also sees it as readable.
        ssize_t r = ::write(wakeFd, &one, sizeof one);
        (void)r;
    }
    // Reads everything queued on the netlink socket without blocking.
    void drain() const {
        char buf[16 * 1024];
        for (;;) {
            ssize_t n = ::recv(netlinkFd, buf, sizeof buf, MSG_DONTWAIT);
            // Messages are discarded unread, because only the fact that something changed matters.
            if (n > 0) continue;
            if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // overflow: we re-read anyway
            return;
        }
    }
    // Waits for kernel messages; false when woken to stop.
    bool waitForChange() const {
        for (;;) {
            pollfd p[2] = {{netlinkFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            // A poll failure or any wake ends the wait with false.
            if (r < 0 || (p[1].revents & POLLIN)) return false;
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            // Other events without input are polled again.
            if (!(p[0].revents & POLLIN)) continue;
            drain();
            auto start = std::chrono::steady_clock::now();
            for (;;) {
                auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                // Waits the quiet interval, shortened so the total never passes kSettleMaxMs; with
                // 980 ms already spent, it waits 20 ms.
                int wait = std::min<int>(kSettleQuietMs, kSettleMaxMs - static_cast<int>(spent.count()));
                if (wait <= 0) return true;
                pollfd q[2] = {{netlinkFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
                int s = ::poll(q, 2, wait);
                if (s < 0 && errno == EINTR) continue;
                if (s < 0 || (q[1].revents & POLLIN)) return false;
                // Quiet for kSettleQuietMs, so the burst has settled.
                if (s == 0) return true;
                drain();
            }
        }
    }
};

std::shared_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
    return std::shared_ptr<Reachability>(new Reachability());
}

// The query socket is opened once, here; without it, every read returns a default, not-reachable
// state.
Reachability::Reachability() : queryFd_(NetworkInfo::openRouteSocket()), notificationQueue_(DispatchQueue::main()) {
    if (queryFd_ < 0) RVLogWarn("Rova-Network", "reachability: no rtnetlink socket (%s)", std::strerror(errno));
}

Reachability::~Reachability() {
    stopNotifier();
    if (queryFd_ >= 0) ::close(queryFd_);
}

bool Reachability::startNotifier() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Already listening, so a second start succeeds without starting a new loop.
    if (watch_) return true;
    auto watch = std::make_shared<Watch>();
    watch->owner = weak_from_this();
    watch->netlinkFd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    watch->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to the link, IPv4/IPv6 address and route groups, which are the objects
    // NetworkInfo reads.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (watch->netlinkFd < 0 || watch->wakeFd < 0 ||
        ::bind(watch->netlinkFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        RVLogWarn("Rova-Network", "reachability: cannot listen to rtnetlink (%s)", std::strerror(errno));
        // The partly opened Watch is dropped here, and its destructor closes whatever did open.
        return false;
    }
    std::weak_ptr<Watch> weakWatch = watch;
    // Holds the Watch weakly, so the exit registration does not keep it alive after a stop.
    watch->endAtExit = ProcessExit::endAtExit([weakWatch] {
        if (auto w = weakWatch.lock()) w->wake();
    });
    // An empty handle means the process is already exiting.
    if (!watch->endAtExit) {
        RVLogInfo("Rova-Network", "reachability: not listening, the process is exiting");
        return false;
    }
    {
        std::lock_guard<std::mutex> q(queryMutex_);
        // The baseline for evaluate(), taken before the loop starts so the first change is
        // compared against it.
        last_ = queryFd_ >= 0 ? NetworkInfo::read(queryFd_) : NetworkState{};
    }
    watch_ = watch;
    if (!loopQueue_) loopQueue_ = DispatchQueue::create("rova.queue.reachability");
    // The lambda holds the Watch, which keeps its descriptors open until the loop returns, even
    // after stopNotifier() has released watch_.
    loopQueue_->async([watch] {
        while (watch->waitForChange()) {
            auto owner = watch->owner.lock();
            // The monitor has ended, so the loop stops.
            if (!owner) break;
            owner->evaluate();
        }
    });
    auto& t = testOverride();
    std::lock_guard<std::mutex> tl(t.mutex);
    // Expired entries are pruned on each start, so the list does not grow with ended monitors.
    std::erase_if(t.started, [](const std::weak_ptr<Reachability>& w) { return w.expired(); });
    t.started.push_back(weak_from_this());
    return true;
}

void Reachability::stopNotifier() {
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // watch_ is cleared under the lock and woken outside it; the loop's own reference closes
        // the descriptors once the loop exits.
        watch = std::move(watch_);
    }
    if (watch) watch->wake();
}

bool Reachability::isNotifying() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return watch_ != nullptr;
}

NetworkState Reachability::currentNetworkState() const {
    std::lock_guard<std::mutex> lock(queryMutex_);
    return queryFd_ >= 0 ? NetworkInfo::read(queryFd_) : NetworkState{};
}

NetworkStatus Reachability::currentReachabilityStatus() const {
    if (auto forced = forcedStatus()) return *forced;
    return currentNetworkState().status;
}

void Reachability::setNotificationQueue(DispatchQueuePtr queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null queue falls back to the main queue.
    notificationQueue_ = queue ? std::move(queue) : DispatchQueue::main();
}

void Reachability::evaluate() {
    NetworkState now = currentNetworkState();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A stopped monitor or an unchanged snapshot posts nothing; last_ is updated under mutex_,
        // so concurrent evaluations compare against the newest snapshot.
        if (!watch_ || (last_ && *last_ == now)) return;
        last_ = now;
    }
    RVLogInfo("Rova-Network", "network changed: status %d, interface %s (%s), address %s",
              static_cast<int>(now.status), now.interfaceName, NetworkInfo::kindName(now.kind), now.localAddress());
    // While a test status is forced, last_ still follows real changes but nothing is posted.
    if (forcedStatus()) return;
    post(now.status);
}

void Reachability::post(NetworkStatus status) {
    DispatchQueuePtr queue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue = notificationQueue_;
    }
    // The queued closure holds the monitor, so the monitor stays alive until the notification is
    // delivered.
    std::shared_ptr<Reachability> self = shared_from_this();
    queue->async([self, status] {
        NotificationCenter::defaultCenter().post(kReachabilityChangedNotification, self,
                                                 {{kStatusKey, static_cast<int64_t>(status)}});
    });
}

void Reachability::setStatusForTesting(std::optional<NetworkStatus> status) {
    std::vector<std::shared_ptr<Reachability>> targets;
    {
        auto& t = testOverride();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.status = status;
        for (auto& w : t.started) {
            if (auto r = w.lock()) targets.push_back(std::move(r));
        }
    }
    for (auto& r : targets) {
        if (!r->isNotifying()) continue;
        // With nullopt, each monitor posts its real status, read afresh, because forcedStatus() is
        // already cleared.
        r->post(status ? *status : r->currentReachabilityStatus());
    }
}

}  // namespace platform
