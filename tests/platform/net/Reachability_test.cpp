#include "platform/net/Reachability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "platform/runtime/ProcessExit.h"
#include <tidecast/platform/runtime/NotificationCenter.h>

using platform::NetworkStatus;
using platform::Reachability;

namespace {

// Collects the statuses that one monitor posts.
class StatusLog {
public:
    explicit StatusLog(const std::shared_ptr<Reachability>& r)
        : sub_(platform::NotificationCenter::defaultCenter().addObserver(
              Reachability::kReachabilityChangedNotification, r.get(), nullptr,
              [this](const platform::Notification& n) {
                  auto* s = n.info<int64_t>(Reachability::kStatusKey);
                  std::lock_guard<std::mutex> lock(mutex_);
                  seen_.push_back(s ? *s : -1);
                  cv_.notify_all();
              })) {}

    // The next posted status, or -2 when none comes within the bound.
    int64_t next() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !seen_.empty(); })) return -2;
        int64_t s = seen_.front();
        seen_.pop_front();
        return s;
    }
    // Skips notifications until `status` is posted; false when it never is.
    bool waitFor(int64_t status) {
        for (;;) {
            int64_t s = next();
            if (s == status) return true;
            if (s == -2) return false;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<int64_t> seen_;
    platform::Subscription sub_;
};

}  // namespace

TEST(Reachability, TestHookForcesStatusAndPostsEvenWhenUnchanged) {
    auto r = Reachability::reachabilityForInternetConnection();
    ASSERT_TRUE(r->startNotifier());
    StatusLog log(r);
    Reachability::setStatusForTesting(NetworkStatus::ReachableViaWWAN);
    EXPECT_EQ(log.next(), 2);
    EXPECT_EQ(r->currentReachabilityStatus(), NetworkStatus::ReachableViaWWAN);
    Reachability::setStatusForTesting(NetworkStatus::ReachableViaWWAN);
    EXPECT_EQ(log.next(), 2);
    Reachability::setStatusForTesting(NetworkStatus::NotReachable);
    EXPECT_EQ(log.next(), 0);
    EXPECT_EQ(r->currentReachabilityStatus(), NetworkStatus::NotReachable);

    // A stopped monitor posts nothing; the hook still answers its status.
    auto quiet = Reachability::reachabilityForInternetConnection();
    StatusLog quietLog(quiet);
    Reachability::setStatusForTesting(NetworkStatus::ReachableViaWiFi);
    EXPECT_EQ(log.next(), 1);
    EXPECT_EQ(quiet->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);

    Reachability::setStatusForTesting(std::nullopt);
    EXPECT_EQ(r->currentReachabilityStatus(), r->currentNetworkState().status);
}

TEST(ReachabilityNamespace, PostsWhenTheDefaultRouteComesAndGoes) {
    std::string why;
    auto net = testpeers::PrivateNetwork::enter(false, &why);
    if (!net) GTEST_SKIP() << "network namespace test skipped: " << why;

    net->mustIp({"link", "add", "tcv0", "type", "veth", "peer", "name", "tcv1"});
    net->mustIp({"addr", "add", "198.18.5.2/24", "dev", "tcv0"});
    net->mustIp({"link", "set", "tcv1", "up"});

    auto r = Reachability::reachabilityForInternetConnection();
    EXPECT_EQ(r->currentReachabilityStatus(), NetworkStatus::NotReachable);
    ASSERT_TRUE(r->startNotifier());
    StatusLog log(r);

    net->mustIp({"link", "set", "tcv0", "up"});
    net->mustIp({"route", "add", "default", "via", "198.18.5.1", "dev", "tcv0"});
    ASSERT_TRUE(log.waitFor(1)) << "no Wi-Fi/wired status after the default route appeared";
    EXPECT_EQ(r->currentReachabilityStatus(), NetworkStatus::ReachableViaWiFi);

    // Taking the link down removes the route: no network.
    net->mustIp({"link", "set", "tcv0", "down"});
    ASSERT_TRUE(log.waitFor(0)) << "no status 0 after the link went down";
    EXPECT_EQ(r->currentReachabilityStatus(), NetworkStatus::NotReachable);

    // Back up with a route through a WWAN-named link: cellular.
    net->mustIp({"link", "add", "wwtc0", "type", "veth", "peer", "name", "tcw1"});
    net->mustIp({"link", "set", "tcw1", "up"});
    net->mustIp({"addr", "add", "198.18.6.2/24", "dev", "wwtc0"});
    net->mustIp({"link", "set", "wwtc0", "up"});
    net->mustIp({"route", "add", "default", "via", "198.18.6.1", "dev", "wwtc0"});
    ASSERT_TRUE(log.waitFor(2)) << "no WWAN status after the cellular route appeared";

    r->stopNotifier();
    EXPECT_FALSE(r->isNotifying());
}

namespace reachabilityexit {
std::atomic<std::chrono::steady_clock::time_point> exitAt{};
// Never freed: the namespace and the monitor are in use when the exit comes.
testpeers::PrivateNetwork* net = nullptr;
std::shared_ptr<Reachability>* monitor = nullptr;
StatusLog* statuses = nullptr;
// After the wind-down: quick, not the bound it waits out for a task that never ends.
void afterWindDown() {
    if (std::chrono::steady_clock::now() - exitAt.load() >= std::chrono::seconds(5)) std::_Exit(2);
    std::fputs("watcher ended\n", stderr);
}
}  // namespace reachabilityexit

// A monitor still listening when the process exits (its loop waiting for the kernel, as it
// does all the time) is woken by the exit: no wait for it, no error line.
TEST(ReachabilityNamespace, TheExitEndsAListeningMonitor) {
    if (!testsupport::isRoot()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    testsupport::expectQuietExit(
        reachabilityexit::afterWindDown,
        [] {
            using namespace reachabilityexit;
            std::string why;
            net = testpeers::PrivateNetwork::enter(false, &why).release();
            if (!net) std::_Exit(3);
            monitor = new std::shared_ptr<Reachability>(Reachability::reachabilityForInternetConnection());
            if (!(*monitor)->startNotifier()) std::_Exit(4);
            statuses = new StatusLog(*monitor);
            // A change it hears: its loop is running.
            net->mustIp({"link", "add", "tcv0", "type", "veth", "peer", "name", "tcv1"});
            net->mustIp({"addr", "add", "198.18.5.2/24", "dev", "tcv0"});
            net->mustIp({"link", "set", "tcv1", "up"});
            net->mustIp({"link", "set", "tcv0", "up"});
            net->mustIp({"route", "add", "default", "via", "198.18.5.1", "dev", "tcv0"});
            if (!statuses->waitFor(1)) std::_Exit(5);
            // What a library with exit handlers of its own does once it is set up.
            platform::ProcessExit::armAfterLibraryInit();
            exitAt = std::chrono::steady_clock::now();
        },
        "watcher ended");
}
