#pragma once
// Process-wide notifications by name. post() is synchronous on the poster's thread for
// observers without a queue, and enqueues for observers that named a queue. No lock of the
// centre is held while an observer runs, so observers may add or remove observers (their
// own included) and post from inside a delivery; an observer removed before its turn in a
// delivery is not called.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/runtime/DispatchQueue.h>
#include <tidecast/platform/runtime/Subscription.h>

namespace platform {

using UserInfo = std::map<std::string, std::any>;

struct TIDECAST_API Notification {
    std::string name;
    std::shared_ptr<void> object;  // the sender; may be null
    UserInfo userInfo;

    const void* sender() const { return object.get(); }
    // The userInfo value as T, or nullptr when absent or of another type.
    template <class T>
    const T* info(const std::string& key) const {
        auto it = userInfo.find(key);
        return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
    }
};

class TIDECAST_API NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;

    static NotificationCenter& defaultCenter();
    NotificationCenter();
    ~NotificationCenter();

    // `name` empty matches every name; `sender` null matches every sender; `queue` null
    // delivers on the poster's thread.
    [[nodiscard]] Subscription addObserver(std::string name, const void* sender, DispatchQueuePtr queue,
                                           Handler handler);
    [[nodiscard]] Subscription addObserver(std::string name, Handler handler) {
        return addObserver(std::move(name), nullptr, nullptr, std::move(handler));
    }

    void post(const Notification& note);
    void post(std::string name, std::shared_ptr<void> object = nullptr, UserInfo userInfo = {});

    size_t observerCount() const;

    struct Entry;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace platform
