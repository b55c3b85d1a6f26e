#pragma once
// Property observation by key: an object announces changes with willChangeValueForKey /
// didChangeValueForKey (or the scoped helper); observers registered for that key are
// called on the thread that announces, "prior" observers at will-change, others at
// did-change. Observers may be removed from inside a callback.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tidecast/Export.h>
#include <tidecast/platform/runtime/Subscription.h>

namespace platform {

class TIDECAST_API Observable {
public:
    using Callback = std::function<void(const std::string& key)>;

    Observable();
    virtual ~Observable();
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    [[nodiscard]] Subscription addObserver(const std::string& key, Callback callback, bool prior = false);

    void willChangeValueForKey(const std::string& key);
    void didChangeValueForKey(const std::string& key);

    // Announces will-change now and did-change when it goes out of scope.
    class ChangeScope {
    public:
        ChangeScope(Observable& o, std::string key) : o_(o), key_(std::move(key)) { o_.willChangeValueForKey(key_); }
        ~ChangeScope() { o_.didChangeValueForKey(key_); }
        ChangeScope(const ChangeScope&) = delete;
        ChangeScope& operator=(const ChangeScope&) = delete;

    private:
        Observable& o_;
        std::string key_;
    };

    struct Registry;

private:
    void notify(const std::string& key, bool prior);
    std::shared_ptr<Registry> registry_;
};

}  // namespace platform
