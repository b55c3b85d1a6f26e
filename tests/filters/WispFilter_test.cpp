// The filter record's ranges and the descriptor table's lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include <tidecast/filters/WispFilter.h>
#include "filters/WispFilterDescriptor.h"

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

TEST(WispFilter, StartsWithTheDefaults) {
    auto f = WispFilter::filterWithType(1, 42);
    EXPECT_EQ(f->filterType(), 1);
    EXPECT_EQ(f->filterID(), 42);
    EXPECT_FLOAT_EQ(f->value1(), 0.5f);
    EXPECT_FLOAT_EQ(f->value2(), 0.5f);
    EXPECT_FLOAT_EQ(f->value3(), 0.5f);
    EXPECT_FLOAT_EQ(f->angle(), 0.0f);
    EXPECT_FLOAT_EQ(f->radius(), 0.25f);
    // The parentheses keep the braced initializer's comma from splitting the macro's arguments.
    EXPECT_EQ(f->center(), (platform::Point{0.5, 0.5}));
}

TEST(WispFilter, SettersClampAndWrap) {
    // Each case pairs a setter with its getter as member-function pointers, so one loop covers
    // every field.
    struct Case {
        const char* what;
        void (WispFilter::*set)(float);
        float (WispFilter::*get)() const;
        float in;
        float out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Values clamp to [0, 1] and the radius to [0.125, 0.45]; angles wrap into [0, 2π), e.g. -π/2
    // + 2π = 3π/2, 5π - 4π = π and -7π/2 + 4π = π/2; NaN and infinity leave the default in place.
    const Case cases[] = {
        {"value1 above", &WispFilter::setValue1, &WispFilter::value1, 1.7f, 1.0f},
        {"value1 below", &WispFilter::setValue1, &WispFilter::value1, -0.1f, 0.0f},
        {"value2 inside", &WispFilter::setValue2, &WispFilter::value2, 0.3f, 0.3f},
        {"value3 above", &WispFilter::setValue3, &WispFilter::value3, 9.0f, 1.0f},
        {"value3 NaN keeps the default", &WispFilter::setValue3, &WispFilter::value3, nan, 0.5f},
        {"radius above", &WispFilter::setRadius, &WispFilter::radius, 0.9f, 0.45f},
        {"radius below", &WispFilter::setRadius, &WispFilter::radius, 0.0f, 0.125f},
        {"radius inside", &WispFilter::setRadius, &WispFilter::radius, 0.3f, 0.3f},
        {"angle -pi/2", &WispFilter::setAngle, &WispFilter::angle, -kPi / 2, 3 * kPi / 2},
        {"angle 2pi wraps to 0", &WispFilter::setAngle, &WispFilter::angle,
         static_cast<float>(2 * std::numbers::pi), 0.0f},
        {"angle 5pi", &WispFilter::setAngle, &WispFilter::angle, 5 * kPi, kPi},
        {"angle -7pi/2", &WispFilter::setAngle, &WispFilter::angle, -7 * kPi / 2, kPi / 2},
        {"angle inside", &WispFilter::setAngle, &WispFilter::angle, 1.0f, 1.0f},
        {"angle far out", &WispFilter::setAngle, &WispFilter::angle, 1e7f,
         static_cast<float>(std::fmod(1e7, 2 * std::numbers::pi))},
        {"angle infinite keeps the default", &WispFilter::setAngle, &WispFilter::angle,
         std::numeric_limits<float>::infinity(), 0.0f},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh filter, so "keeps the default" means the constructor's value.
        WispFilter f(0, 1);
        (f.*c.set)(c.in);
        // The tolerance absorbs float rounding in the wrapped angles.
        EXPECT_NEAR((f.*c.get)(), c.out, 2e-4) << c.what;
        const float v = (f.*c.get)();
        if (c.set == &WispFilter::setAngle) {
            EXPECT_GE(v, 0.0f) << c.what;
            // The comparison is made in double against 2π, so a value that rounds to float 2π,
            // which lies just above the double value, still fails.
            EXPECT_LT(static_cast<double>(v), 2 * std::numbers::pi) << c.what;
        }
    }
}

// Each coordinate clamps to [0.25, 0.75] on its own, e.g. (2, -3) becomes (0.75, 0.25).
TEST(WispFilter, CenterClampsEachCoordinate) {
    const struct {
        platform::Point in;
        platform::Point out;
    } cases[] = {
        {{0, 1}, {0.25, 0.75}},
        {{0.3, 0.6}, {0.3, 0.6}},
        {{2, -3}, {0.75, 0.25}},
    };
    for (const auto& c : cases) {
        WispFilter f(1, 1);
        f.setCenter(c.in);
        EXPECT_EQ(f.center(), c.out) << c.in.x << "," << c.in.y;
    }
}

class WispFilterDescriptorTest : public ::testing::Test {
protected:
    // The descriptor table is a process-wide singleton, so both arrays are emptied after each
    // test.
    void TearDown() override {
        table().setStyleFilterDesicriptor(nlohmann::json::array());
        table().setLensFilterDesicriptor(nlohmann::json::array());
    }
    static WispFilterDescriptor& table() { return WispFilterDescriptor::sharedInstance(); }
};

// With no entries, every lookup falls back to 0, false or no value.
TEST_F(WispFilterDescriptorTest, EmptyTableAnswersTheDefaults) {
    auto& t = table();
    EXPECT_TRUE(t.styleFilterDesicriptor().empty());
    EXPECT_TRUE(t.lensFilterDesicriptor().empty());
    EXPECT_EQ(t.getFilterRequreBlur(7), 0);
    EXPECT_FALSE(t.getStyleFilter3DLUTImageName(7).has_value());
    EXPECT_FALSE(t.doesFilterRequrePosition(7));
    EXPECT_FALSE(t.doesFilterRequreMaxMin(7));
    EXPECT_FALSE(t.doesFilterRequreLensAuxilary(7));
    EXPECT_EQ(t.getStyleFilterType(7), 0);
    EXPECT_EQ(t.getLensFilterType(7), 0);
    EXPECT_EQ(t.getStyleFilterForceHDR(7), 0);
    EXPECT_FALSE(t.getLensAuxilaryName(7).has_value());
    EXPECT_FALSE(t.getStyleAuxilaryName(7).has_value());
    EXPECT_FALSE(WispFilterDescriptor::filterAuxilaryImageName(7).has_value());
}

TEST_F(WispFilterDescriptorTest, LookupTakesTheFirstEntryWithTheId) {
    auto& t = table();
    // The string id "7" and the string blur "4" are read as numbers, and the element that is not
    // an object does not stop the entry after it from being found.
    t.setLensFilterDesicriptor(nlohmann::json::parse(R"([
        {"lensid": 3, "lensblur": 2},
        {"lensid": "7", "lensblur": "4", "requirerPosition": 0, "lens_auxilary": "grain.png", "lens_type": 2},
        {"lensid": 7, "lensblur": 1, "maxmin": true},
        "not an entry",
        {"lensid": 9, "maxmin": null}
    ])"));
    t.setStyleFilterDesicriptor(nlohmann::json::parse(R"([
        {"styleid": 5, "3DLUT": "look.png", "ForceHDR": 2, "stype_type": 1, "style_auxilary": 12}
    ])"));
    EXPECT_EQ(t.getFilterRequreBlur(3), 2);
    EXPECT_EQ(t.getFilterRequreBlur(7), 4);  // the text id "7" comes first
    // True although requirerPosition is 0: the key's presence decides.
    EXPECT_TRUE(t.doesFilterRequrePosition(7));
    // Only the first entry with id 7 is consulted, so the later entry's maxmin of true is never
    // seen.
    EXPECT_FALSE(t.doesFilterRequreMaxMin(7));
    EXPECT_TRUE(t.doesFilterRequreLensAuxilary(7));
    EXPECT_TRUE(t.doesFilterRequreMaxMin(9));  // present, whatever its value
    EXPECT_TRUE(t.doesFilterRequreLensAuxilary(9));
    EXPECT_EQ(t.getLensFilterType(7), 2);
    EXPECT_EQ(t.getLensAuxilaryName(7), "grain.png");
    EXPECT_EQ(t.getStyleFilter3DLUTImageName(5), "look.png");
    EXPECT_EQ(t.getStyleFilterForceHDR(5), 2);
    EXPECT_EQ(t.getStyleFilterType(5), 1);
    // style_auxilary is the number 12, and a name is only returned for text.
    EXPECT_FALSE(t.getStyleAuxilaryName(5).has_value());  // not a text
    EXPECT_EQ(t.getFilterRequreBlur(4), 0);
}

// Numbers truncate (2.9 to 2), and text is read from its leading whitespace and sign up to the
// first non-digit ("  -8abc" to -8). Text without digits, null and arrays give 0, true gives 1,
// and both a 20-digit text and 1e300 saturate at the int64 maximum.
TEST(WispFilterDescriptor, IntegerValueReadsNumbersAndTexts) {
    const struct {
        nlohmann::json value;
        int64_t out;
    } cases[] = {
        {12, 12},        {-3, -3},          {2.9, 2},     {"42", 42},  {"  -8abc", -8}, {"abc", 0},
        {nullptr, 0},    {true, 1},         {"99999999999999999999", std::numeric_limits<int64_t>::max()},
        {nlohmann::json::array({1}), 0},    {1e300, std::numeric_limits<int64_t>::max()},
    };
    // dump() prints the JSON input, so a failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(WispFilterDescriptor::integerValue(c.value), c.out) << c.value.dump();
}

}  // namespace
