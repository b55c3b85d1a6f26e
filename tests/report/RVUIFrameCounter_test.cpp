// The UI frame rate over windows of refreshes given by the test.
#include <gtest/gtest.h>

#include <vector>

#include "report/RVUIFrameCounter.h"

namespace {

TEST(UIFrameCounter, RateOverEachWindow) {
    struct Case {
        const char* name;
        RVUIFrameCounter::Window window;
        double interval;      // between refreshes, from t = 0
        int refreshes;        // after the opening one
        uint64_t before, at;  // the rate one refresh before the window closes, and at its close
    };
    const Case cases[] = {
        // 50 refreshes in one second after the opening one.
        {"one second", {1.0, false}, 0.02, 50, 0, 50},
        // 101 counted over ten seconds: 10.1 per second, the fraction dropped.
        {"ten seconds, opening counted", {10.0, true}, 0.1, 100, 0, 10},
        // A window of no length is never closed by refreshes at the same instant.
        {"no length", {0.0, false}, 0.0, 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto counter = RVUIFrameCounter::create(c.window);
        for (int i = 0; i < c.refreshes; ++i) counter->tick(i * c.interval);
        EXPECT_EQ(counter->fps(), c.before);
        counter->tick(c.refreshes * c.interval);
        EXPECT_EQ(counter->fps(), c.at);
    }
}

}  // namespace
