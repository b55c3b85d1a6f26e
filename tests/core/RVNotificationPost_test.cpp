/*
 * Checks that postOnMainQueueWithNotificationName returns before delivery, then posts from the
 * main queue to an observer registered for the same name and sender pointer, with the info map
 * intact.
 */
#include "core/RVNotificationPost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "TestSupport.h"
#include <tidecast/platform/runtime/DispatchQueue.h>

TEST(PostOnMainQueue, DeliversLaterFromTheMainQueueWithNameSenderAndInfo) {
    auto sender = std::make_shared<int>(7);
    std::atomic<int> delivered{0};
    std::atomic<bool> onMain{false};
    std::string value;
    auto token = platform::NotificationCenter::defaultCenter().addObserver(
        "rova.test.post", sender.get(), nullptr, [&](const platform::Notification& n) {
            onMain = platform::DispatchQueue::isMainThread();
            if (const auto* v = n.info<std::string>("k")) value = *v;
            delivered++;
        });

    std::atomic<bool> released{false};
    // A main-queue task blocks until released is set, so the post cannot run before the check that
    // nothing was delivered yet.
    platform::DispatchQueue::main()->async([&] { testsupport::waitFor([&] { return released.load(); }); });
    postOnMainQueueWithNotificationName("rova.test.post", sender, {{"k", std::string("v")}});
    EXPECT_EQ(delivered.load(), 0) << "the caller returns before the post";
    released = true;
    ASSERT_TRUE(testsupport::waitFor([&] { return delivered.load() == 1; }));
    EXPECT_TRUE(onMain.load());
    // An empty sync round trip on the main queue orders the observer's write of value before it is
    // read here.
    platform::DispatchQueue::main()->sync([] {});
    EXPECT_EQ(value, "v");
}
