/*
 * Tests the notification center and the Observable base: observers registered by name and
 * optionally filtered by sender or delivered on a queue, the Subscription token that ends a
 * registration when removed or destroyed, and changes to the registry made from inside a delivery.
 * Thing shows the Observable pattern, where a ChangeScope around an assignment announces a key
 * before and after the change.
 */
#include <tidecast/platform/runtime/NotificationCenter.h>

#include <gtest/gtest.h>

#include <atomic>

#include "TestSupport.h"
#include <tidecast/platform/runtime/Observable.h>

using platform::Notification;
using platform::NotificationCenter;
using platform::Subscription;

TEST(NotificationCenter, DeliversByNameAndSenderWithUserInfo) {
    NotificationCenter c;
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    int any = 0, onlyA = 0, other = 0;
    long status = -1;
    auto s1 = c.addObserver("n", [&](const Notification& n) {
        any++;
        // info<long> yields a value only when the key is present; the post passes 2L so the stored
        // type matches this read.
        if (auto v = n.info<long>("status")) status = *v;
    });
    // Filtered by the raw pointer of a while the post passes the shared pointer. The null queue
    // gets delivery within post, so counts can be checked right after it.
    auto s2 = c.addObserver("n", a.get(), nullptr, [&](const Notification&) { onlyA++; });
    auto s3 = c.addObserver("m", [&](const Notification&) { other++; });
    c.post("n", a, {{"status", 2L}});
    // Sent by b, so only the name-only observer hears it, giving any 2 and onlyA 1.
    c.post("n", b);
    EXPECT_EQ(any, 2);
    EXPECT_EQ(onlyA, 1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(status, 2);
}

TEST(NotificationCenter, TokenEndsTheRegistration) {
    NotificationCenter c;
    int calls = 0;
    {
        // Dropping the token at the end of the scope unregisters, so the second post reaches no
        // one and the count is zero.
        auto s = c.addObserver("n", [&](const Notification&) { calls++; });
        c.post("n");
    }
    c.post("n");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(c.observerCount(), 0u);
}

TEST(NotificationCenter, RemovalDuringDeliveryIsSafe) {
    NotificationCenter c;
    int first = 0, second = 0;
    // Declared before registering so each handler can capture both tokens by reference.
    Subscription s1, s2;
    // The first observer removes both itself and the second before the second's turn.
    s1 = c.addObserver("n", [&](const Notification&) {
        first++;
        s1.remove();
        s2.remove();
    });
    s2 = c.addObserver("n", [&](const Notification&) { second++; });
    c.post("n");
    // Both registrations are gone after the first delivery, so this post changes nothing.
    c.post("n");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
}

TEST(NotificationCenter, ObserverMayPostAndAddFromInsideDelivery) {
    NotificationCenter c;
    int inner = 0;
    Subscription added;
    auto s = c.addObserver("outer", [&](const Notification&) {
        // Kept in added, outside the handler, so the new registration outlives it and the nested
        // post reaches it at once.
        added = c.addObserver("inner", [&](const Notification&) { inner++; });
        c.post("inner");
    });
    c.post("outer");
    EXPECT_EQ(inner, 1);
}

TEST(NotificationCenter, QueueObserverRunsOnItsQueue) {
    NotificationCenter c;
    auto q = platform::DispatchQueue::create("test.note");
    std::atomic<bool> onQueue{false};
    auto s = c.addObserver("n", nullptr, q, [&](const Notification&) { onQueue = q->isCurrent(); });
    c.post("n");
    // The empty sync returns only after the delivery queued ahead of it has run.
    q->sync([] {});
    EXPECT_TRUE(onQueue.load());
}

namespace {
struct Thing : platform::Observable {
    int value = 0;
    void setValue(int v) {
        // Will-change observers run when scope is built, while value is still old; did-change
        // observers run when the scope ends.
        ChangeScope scope(*this, "value");
        value = v;
    }
};
}  // namespace

TEST(Observable, WillAndDidChangeByKey) {
    Thing t;
    std::vector<std::string> events;
    // The true argument makes this a prior observer, so it sees 0.
    auto prior = t.addObserver("value", [&](const std::string&) { events.push_back("will:" + std::to_string(t.value)); }, true);
    auto after = t.addObserver("value", [&](const std::string&) { events.push_back("did:" + std::to_string(t.value)); });
    auto unrelated = t.addObserver("other", [&](const std::string&) { events.push_back("other"); });
    t.setValue(4);
    EXPECT_EQ(events, (std::vector<std::string>{"will:0", "did:4"}));
    after.remove();
    t.setValue(5);
    // Only the prior observer remains, adding will:4 and nothing else.
    EXPECT_EQ(events.size(), 3u);
}
