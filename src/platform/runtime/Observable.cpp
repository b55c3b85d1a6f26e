/*
 * Lets an object notify per-key observers before (prior) and after a change. Each observer is
 * registered for one key and one phase. willChangeValueForKey and didChangeValueForKey call only
 * the observers matching both. The registry sits behind a shared pointer that each Subscription
 * holds weakly, so a subscription may be dropped after its Observable is gone.
 */
#include <tidecast/platform/runtime/Observable.h>

#include <algorithm>
#include <atomic>

namespace platform {

namespace {
struct Entry {
    std::string key;
    Observable::Callback callback;
    bool prior = false;
    std::atomic<bool> alive{true};
};
}  // namespace

struct Observable::Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
};

Observable::Observable() : registry_(std::make_shared<Registry>()) {}
Observable::~Observable() = default;

Subscription Observable::addObserver(const std::string& key, Callback callback, bool prior) {
    auto e = std::make_shared<Entry>();
    e->key = key;
    e->callback = std::move(callback);
    e->prior = prior;
    {
        std::lock_guard<std::mutex> lock(registry_->mutex);
        registry_->entries.push_back(e);
    }
    std::weak_ptr<Registry> weakRegistry = registry_;
    std::weak_ptr<Entry> weakEntry = e;
    return Subscription([weakRegistry, weakEntry] {
        auto entry = weakEntry.lock();
        if (!entry) return;
        entry->alive = false;
        // Once the Observable is destroyed, the registry is gone, and cancelling only marks the
        // entry dead.
        if (auto reg = weakRegistry.lock()) {
            std::lock_guard<std::mutex> lock(reg->mutex);
            reg->entries.erase(std::remove(reg->entries.begin(), reg->entries.end(), entry), reg->entries.end());
        }
    });
}

void Observable::willChangeValueForKey(const std::string& key) { notify(key, true); }
void Observable::didChangeValueForKey(const std::string& key) { notify(key, false); }

void Observable::notify(const std::string& key, bool prior) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        // Matching entries are collected under the lock and called after it is released, so a
        // callback may add or cancel observers.
        std::lock_guard<std::mutex> lock(registry_->mutex);
        for (auto& e : registry_->entries)
            if (e->key == key && e->prior == prior) targets.push_back(e);
    }
    // The alive flag is checked again here, so an observer cancelled by an earlier callback in
    // this same notify is skipped.
    for (auto& e : targets)
        if (e->alive && e->callback) e->callback(key);
}

}  // namespace platform
