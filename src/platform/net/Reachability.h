#pragma once
// Watches the device's internet route and posts kReachabilityChangedNotification when the
// network changes.
//
// - reachabilityForInternetConnection() makes a monitor of the default route of the network
//   namespace of the calling thread; currentReachabilityStatus() reads it afresh.
// - startNotifier() listens to rtnetlink (links, addresses, routes). After a burst of kernel
//   messages has settled, the network is read again; when the snapshot differs from the last
//   one (status, default interface or local address), the notification is posted on the
//   notification queue (the main queue unless set), with the monitor as sender and the new
//   status under "status" (int64_t: 0 none, 1 Wi-Fi or wired, 2 WWAN). The listening loop
//   runs until stopNotifier(), the monitor's end or the process's exit, which wakes it.
// - Tests drive every monitor of the process with setStatusForTesting(): while a status is
//   forced, currentReachabilityStatus() answers it, real changes post nothing, and each call
//   posts one notification from every started monitor (also when the status is unchanged).
#include <memory>
#include <mutex>
#include <optional>

#include "platform/net/NetworkInfo.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

namespace platform {

class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    static constexpr const char* kReachabilityChangedNotification = "kNetworkReachabilityChangedNotification";
    static constexpr const char* kStatusKey = "status";

    static std::shared_ptr<Reachability> reachabilityForInternetConnection();
    ~Reachability();
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    // True when the monitor is (now) listening; false when rtnetlink could not be opened or
    // the process is exiting.
    bool startNotifier();
    void stopNotifier();
    bool isNotifying() const;

    NetworkStatus currentReachabilityStatus() const;
    NetworkState currentNetworkState() const;

    void setNotificationQueue(DispatchQueuePtr queue);

    // Forces the status of every monitor (nullopt ends it); see the header comment.
    static void setStatusForTesting(std::optional<NetworkStatus> status);

    struct Watch;

private:
    Reachability();
    void evaluate();
    void post(NetworkStatus status);

    mutable std::mutex queryMutex_;  // one dump at a time on the query socket
    int queryFd_ = -1;
    mutable std::mutex mutex_;
    std::shared_ptr<Watch> watch_;
    DispatchQueuePtr loopQueue_;
    DispatchQueuePtr notificationQueue_;
    std::optional<NetworkState> last_;
};

}  // namespace platform
