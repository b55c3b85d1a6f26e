/*
 * Keeps observers keyed by notification name and sender: an empty name or a null sender matches
 * anything. post picks the matching entries under the lock and calls each handler outside it. A
 * handler runs inline on the posting thread when the entry has no queue, and as an async task on
 * its queue otherwise. Dropping the returned Subscription clears the entry's alive flag and
 * removes it, so deliveries that have not started yet are skipped.
 */
#include <tidecast/platform/runtime/NotificationCenter.h>

#include <algorithm>
#include <atomic>

namespace platform {

struct NotificationCenter::Entry {
    std::string name;
    const void* sender = nullptr;
    DispatchQueuePtr queue;
    Handler handler;
    // Checked both before dispatching and inside the queued task. An observer removed between post
    // and the task's run is therefore not called.
    std::atomic<bool> alive{true};
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* c = new NotificationCenter();  // lives for the whole process
    return *c;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

Subscription NotificationCenter::addObserver(std::string name, const void* sender, DispatchQueuePtr queue,
                                             Handler handler) {
    auto e = std::make_shared<Entry>();
    e->name = std::move(name);
    e->sender = sender;
    e->queue = std::move(queue);
    e->handler = std::move(handler);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(e);
    }
    std::weak_ptr<Entry> weak = e;
    // The entry is held weakly, so the Subscription does not keep it alive. When the entry is
    // already gone, cancelling does nothing.
    return Subscription([this, weak] {
        auto entry = weak.lock();
        if (!entry) return;
        entry->alive = false;
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
    });
}

void NotificationCenter::post(const Notification& note) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& e : entries_) {
            // Skips entries bound to another name or another sender.
            if (!e->name.empty() && e->name != note.name) continue;
            if (e->sender && e->sender != note.sender()) continue;
            targets.push_back(e);
        }
    }
    // Handlers run with the lock released, so a handler may add or remove observers or post again.
    for (auto& e : targets) {
        if (!e->alive) continue;
        if (e->queue) {
            // Both the entry and a copy of the notification are moved into the task, so the task
            // does not depend on the caller's objects.
            e->queue->async([e, note] {
                if (e->alive) e->handler(note);
            });
        } else {
            e->handler(note);
        }
    }
}

void NotificationCenter::post(std::string name, std::shared_ptr<void> object, UserInfo userInfo) {
    Notification n;
    n.name = std::move(name);
    n.object = std::move(object);
    n.userInfo = std::move(userInfo);
    post(n);
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace platform
