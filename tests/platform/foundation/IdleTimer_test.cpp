// The idle-timer holds: counted across holders, the handler told only at the first and the
// last, in order, also when holders come and go on several threads at once.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/IdleTimer.h"

using platform::IdleTimer;

namespace {

struct Heard {
    std::mutex m;
    std::vector<bool> values;
    void add(bool v) {
        std::lock_guard<std::mutex> lock(m);
        values.push_back(v);
    }
    std::vector<bool> get() {
        std::lock_guard<std::mutex> lock(m);
        return values;
    }
};

}  // namespace

TEST(IdleTimer, TheHandlerHearsTheFirstHoldAndTheLastRelease) {
    auto heard = std::make_shared<Heard>();
    IdleTimer::setHandler([heard](bool disabled) { heard->add(disabled); });
    EXPECT_FALSE(IdleTimer::isDisabled());
    auto a = IdleTimer::disable();
    auto b = IdleTimer::disable();
    EXPECT_TRUE(IdleTimer::isDisabled());
    a.reset();
    EXPECT_TRUE(IdleTimer::isDisabled()) << "one session stopping does not wake it while another streams";
    b.reset();
    EXPECT_FALSE(IdleTimer::isDisabled());
    EXPECT_EQ(heard->get(), (std::vector<bool>{true, false}));

    // A handler installed while a hold is taken hears it at once; without a handler nothing happens.
    auto c = IdleTimer::disable();
    auto late = std::make_shared<Heard>();
    IdleTimer::setHandler([late](bool disabled) { late->add(disabled); });
    EXPECT_EQ(late->get(), std::vector<bool>{true});
    IdleTimer::setHandler(nullptr);
    c.reset();
    EXPECT_EQ(late->get(), std::vector<bool>{true});
}

TEST(IdleTimer, HoldsFromManyThreadsEndReleased) {
    auto heard = std::make_shared<Heard>();
    IdleTimer::setHandler([heard](bool disabled) { heard->add(disabled); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) auto hold = IdleTimer::disable();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(IdleTimer::isDisabled());
    const auto values = heard->get();
    ASSERT_FALSE(values.empty());
    EXPECT_FALSE(values.back()) << "the last word is: enabled again";
    for (size_t i = 1; i < values.size(); ++i) EXPECT_NE(values[i], values[i - 1]) << "never the same twice";
    IdleTimer::setHandler(nullptr);
}
