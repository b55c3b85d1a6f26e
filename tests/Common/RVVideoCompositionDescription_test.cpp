/*
 * Checks the composition description: how a double z-order becomes an unsigned one, which setters
 * mark it dirty, that equality and hashing agree and ignore the dirty flag, and how
 * RVSortedCompositionDescriptions orders and cleans a list.
 */
#include <tidecast/encode/RVVideoCompositionDescription.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "Common/RVCompositorSupport.h"

using platform::Rect;

TEST(RVVideoCompositionDescription, ZOrderIsTruncated) {
    // Fractions truncate, negatives and NaN become 0, and a value past the range saturates at the
    // largest uint64_t.
    const std::pair<double, uint64_t> cases[] = {
        {2.7, 2}, {-1.0, 0}, {0.0, 0}, {7.0, 7}, {std::nan(""), 0}, {1e30, std::numeric_limits<uint64_t>::max()},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(RVVideoCompositionDescription({}, {}, in, 1).zOrder(), out) << in;
    }
}

TEST(RVVideoCompositionDescription, DirtyMarkingAndEquality) {
    auto a = RVVideoCompositionDescription::create({0, 0, 10, 10}, {0, 0, 20, 20}, 1, 0);
    auto b = RVVideoCompositionDescription::create({0, 0, 10, 10}, {0, 0, 20, 20}, 1, 0);
    EXPECT_TRUE(a->isDirty());
    a->setIsDirty(false);
    EXPECT_TRUE(a->isEqualToCompositionDescription(*b));  // isDirty is not compared
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_TRUE(a->isEqual(a));
    EXPECT_FALSE(a->isEqual(nullptr));
    EXPECT_EQ(a->hash(), b->hash());

    // Z-order takes part in equality but does not mark the description dirty.
    a->setZOrder(3);
    EXPECT_FALSE(a->isDirty());  // z-order alone does not dirty
    EXPECT_FALSE(a->isEqual(b));

    // Each geometry setter must mark the description dirty and break equality with b.
    for (const auto& change : std::vector<std::function<void(RVVideoCompositionDescription&)>>{
             [](auto& d) { d.setSourceRect({1, 0, 10, 10}); },
             [](auto& d) { d.setDestRect({0, 0, 21, 20}); },
             [](auto& d) { d.setAspectMode(1); },
         }) {
        auto d = RVVideoCompositionDescription::create({0, 0, 10, 10}, {0, 0, 20, 20}, 1, 0);
        d->setIsDirty(false);
        change(*d);
        EXPECT_TRUE(d->isDirty());
        EXPECT_FALSE(d->isEqual(b));
    }

    // -0 and +0 are equal, so they hash alike.
    RVVideoCompositionDescription plus({0, 0, 1, 1}, {}, 0, 0), minus({-0.0, 0, 1, 1}, {}, 0, 0);
    // Equal values must hash alike, so the hash cannot go by the raw bits of -0.0.
    EXPECT_EQ(plus, minus);
    EXPECT_EQ(std::hash<RVVideoCompositionDescription>{}(plus), std::hash<RVVideoCompositionDescription>{}(minus));
}

TEST(RVVideoCompositionDescription, SortingIsStableByZOrderAndDropsNulls) {
    auto d5 = RVVideoCompositionDescription::create({}, {}, 5, 0);
    auto d1a = RVVideoCompositionDescription::create({}, {}, 1, 0);
    auto d1b = RVVideoCompositionDescription::create({}, {}, 1, 1);
    for (const auto& d : {d5, d1a, d1b}) d->setIsDirty(false);
    // The null is dropped, and equal z-orders keep their input order, so d1a precedes d1b.
    auto sorted = RVSortedCompositionDescriptions({d5, nullptr, d1a, d1b});
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0], d1a);
    EXPECT_EQ(sorted[1], d1b);
    EXPECT_EQ(sorted[2], d5);
    // Sorting marks every returned description dirty again, though each flag was cleared above.
    for (const auto& d : sorted) EXPECT_TRUE(d->isDirty());
}
